#!/usr/bin/env bash
# check-wire.sh probe PROGRAM GREETING_PROBE
#   The program as rank 0 beside a probe as rank 1: the greeting must leave as
#   one message from rank 0 with tag 0 of exactly 12 MPI_CHAR, the 11 letters
#   of "Hello World" and a zero byte.
# check-wire.sh receive PROGRAM TEXT_SENDER
#   A sender as rank 0 beside the program as rank 1: rank 1 must print exactly
#   the bytes that arrived, also when they fill the buffer or stop short of it
#   without a zero byte.

. "$(dirname "$0")/lib/group.sh"

mode=$1 program=$2 peer=$3

case "$mode" in
probe)
  run="$SCRATCH/run"
  launch_group "$run" -- 1 "$program" : 1 "$peer"
  expect_status 0 "$run"
  expect_rank_output "$run" 0 stdout $'There are 2 processes\n'
  expect_rank_output "$run" 1 stdout $'source 0, tag 0, 12 MPI_CHAR: "Hello World\\x00"\n'
  ;;
receive)
  for text in ABCDEFGHIJKL Hi; do
    run="$SCRATCH/$text"
    launch_group "$run" -- 1 "$peer" "$text" : 1 "$program"
    expect_status 0 "$run"
    expect_rank_output "$run" 1 stdout $'\nProcess 1 has received string "'"$text"$'" from process 0.\n'
    expect_rank_output "$run" 1 stderr ""
  done
  ;;
*)
  echo "usage: check-wire.sh probe|receive PROGRAM PEER" >&2
  exit 2
  ;;
esac

finish

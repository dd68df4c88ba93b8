#!/usr/bin/env bash
# check-group.sh PROGRAM NPROCS [--odd-arguments]
# A group of NPROCS: rank 0 writes exactly the count line, rank 1 exactly the
# empty line and the greeting sentence, every other rank nothing; nothing
# reaches standard error and every process exits 0. With --odd-arguments the
# program gets command-line arguments that must change none of that.

. "$(dirname "$0")/lib/group.sh"

program=$1 nprocs=$2
arguments=()
if [ "${3-}" = --odd-arguments ]; then
  arguments=("" "two words" $'\xff\xfe not UTF-8' --help -n 7 --version)
fi

run="$SCRATCH/run"
launch_group "$run" -- "$nprocs" "$program" "${arguments[@]}"

expect_status 0 "$run"
expect_rank_output "$run" 0 stdout "There are $nprocs processes"$'\n'
expect_rank_output "$run" 1 stdout "$GREETING_LINE"
for ((rank = 2; rank < nprocs; rank++)); do
  expect_rank_output "$run" "$rank" stdout ""
done
for ((rank = 0; rank < nprocs; rank++)); do
  expect_rank_output "$run" "$rank" stderr ""
done
expect_bytes "the launcher's standard error" "$run/launcher.stderr" ""

finish

#!/usr/bin/env bash
# check-group-of-one.sh PROGRAM
# Alone in its group, rank 0 still writes and flushes the count line; its send
# to the missing rank 1 then ends the run in the MPI library's error handling,
# so no greeting appears and the launcher exits non-zero, well within its limit.

. "$(dirname "$0")/lib/group.sh"

program=$1
run="$SCRATCH/run"
launch_group "$run" -- 1 "$program"

if [ "$LAUNCH_STATUS" -eq 0 ]; then
  fail "a group of one was reported as a success"
fi
expect_rank_output "$run" 0 stdout $'There are 1 processes\n'
if grep -q "Hello World" "$run/launcher.stdout"; then
  fail "a group of one printed the greeting"
fi

finish

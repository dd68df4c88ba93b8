#!/usr/bin/env bash
# check-group-of-one.sh PROGRAM
# Alone in its group, rank 0 still writes and flushes the count line; its send
# to the missing rank 1 then ends the run in the MPI library's error handling,
# so no greeting appears and the launcher exits non-zero, well within its limit.

. "$(dirname "$0")/lib/group.sh"

program=$1
launch_group "$SCRATCH/run" -- 1 "$program"
expect_group_of_one "$SCRATCH/run"

finish

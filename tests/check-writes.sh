#!/usr/bin/env bash
# check-writes.sh PROGRAM
# Each of the program's two lines must leave its process whole, in exactly one
# write to standard output, whatever buffering the MPI library has given it;
# a launcher forwards every write as it comes, so a line in pieces can be
# torn apart by another rank's line. A group of 2 runs each rank under strace,
# which records the rank's own writes.

. "$(dirname "$0")/lib/group.sh"

program=$1
command -v strace >/dev/null || cannot_run "strace is missing; install it (./test.sh does)"

# strace_rank RANK: the command that runs the program as RANK, its writes and
# those of its threads recorded in $SCRATCH/rank.RANK.trace.
strace_rank() {
  # shellcheck disable=SC2054 # the commas belong to strace's option
  STRACED=(strace -f -qq -e trace=write,writev,pwrite64,pwritev -e signal=none -s 256
    -o "$SCRATCH/rank.$1.trace" "$program")
}
strace_rank 0
rank0=("${STRACED[@]}")
strace_rank 1
launch_group "$SCRATCH/run" -- 1 "${rank0[@]}" : 1 "${STRACED[@]}"
expect_status 0 "$SCRATCH/run"

# writes_to_stdout RANK: the rank's writes to fd 1, as strace spells them.
writes_to_stdout() {
  sed -n 's/^[0-9]\{1,\} \{1,\}\(\(write\|writev\|pwrite64\|pwritev\)(1, .*\)/\1/p' "$SCRATCH/rank.$1.trace"
}
expect_bytes "rank 0's writes to standard output" <(writes_to_stdout 0) \
  'write(1, "There are 2 processes\n", 22) = 22'$'\n'
expect_bytes "rank 1's writes to standard output" <(writes_to_stdout 1) \
  'write(1, "\nProcess 1 has received string \"Hello World\" from process 0.\n", 61) = 61'$'\n'

finish

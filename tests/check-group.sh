#!/usr/bin/env bash
# check-group.sh PROGRAM NPROCS [--odd-arguments]
# A group of NPROCS on this machine: rank 0 writes exactly the count line,
# rank 1 exactly the empty line and the greeting sentence, every other rank
# nothing; nothing reaches standard error and every process exits 0. With
# --odd-arguments the program gets command-line arguments that must change
# none of that.

. "$(dirname "$0")/lib/group.sh"

program=$1 nprocs=$2
arguments=()
if [ "${3-}" = --odd-arguments ]; then
  arguments=("" "two words" $'\xff\xfe not UTF-8' --help -n 7 --version)
fi

launch_group "$SCRATCH/run" -- "$nprocs" "$program" "${arguments[@]}"
expect_program_output "$SCRATCH/run" "$nprocs"

finish

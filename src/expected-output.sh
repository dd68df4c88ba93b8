# shellcheck shell=bash disable=SC2034 # sets globals for its callers
# Sourced by the tests: what the program writes, rank
# by rank, byte for byte, in a group that works.

COUNT_LINE_START="There are "
GREETING_LINE=$'\nProcess 1 has received string "Hello World" from process 0.\n'

# expected_stdout NPROCS RANK: sets EXPECTED_STDOUT to what rank RANK of a
# group of NPROCS writes on standard output (a variable, since a command's
# output would lose its final line feed). Every rank writes nothing on
# standard error.
expected_stdout() {
  case "$2" in
  0) EXPECTED_STDOUT="${COUNT_LINE_START}$1 processes"$'\n' ;;
  1) EXPECTED_STDOUT=$GREETING_LINE ;;
  *) EXPECTED_STDOUT="" ;;
  esac
}

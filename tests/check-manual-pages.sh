#!/usr/bin/env bash
# check-manual-pages.sh CHECK PROGRAM_PAGE CHECK_PAGE
# The installed manual pages of mpi-hello and of the check must render with
# man without a warning, and the check's must describe, under OPTIONS, every
# option that 'CHECK --help' lists. No root, no MPI run.
set -eu

FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# render PAGE: prints PAGE as man shows it on 80 columns; fails the test
# where man warns of anything.
render() {
  local warnings
  warnings=$({ MANWIDTH=80 man --warnings -l "$1" >"$RENDERED"; } 2>&1) || fail "man -l $1 failed: $warnings"
  [ -z "$warnings" ] || fail "man warns of $1: $warnings"
  cat "$RENDERED"
}

# help_options CHECK: prints each option that CHECK's --help lists, one a
# line (both spellings of '-h, --help').
help_options() {
  local usage
  usage=$("$1" --help) || return 1
  grep -oE '^  -[^ ]+(, -[^ ]+)?' <<<"$usage" | sed 's/^ *//; s/, /\n/'
}

main() {
  [ $# -eq 3 ] || { echo "usage: $0 CHECK PROGRAM_PAGE CHECK_PAGE" >&2 && exit 2; }
  local check=$1 options listed option
  RENDERED=$(mktemp)
  trap 'rm -f "$RENDERED"' EXIT
  render "$2" >/dev/null
  options=$(render "$3" | sed -n '/^OPTIONS$/,/^[A-Z]/p')
  [ -n "$options" ] || fail "mpi-hello-check(1) has no OPTIONS section"
  listed=$(help_options "$check") || fail "$check --help failed"
  [ -n "$listed" ] || fail "$check --help lists no option"
  for option in $listed; do
    grep -qE "^ +(-[^ ]+, )*$option( |,|$)" <<<"$options" ||
      fail "mpi-hello-check(1) does not describe $option, which --help lists"
  done
  [ "$FAILURES" -eq 0 ] || exit 1
  echo "ok: both pages render without a warning, and every option of --help is described"
}

main "$@"

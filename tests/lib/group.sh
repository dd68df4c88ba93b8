# shellcheck shell=bash disable=SC2034,SC2016 # globals for the tests; clean-up code run later
# Sourced by the tests: starts process groups under the launcher this build was
# configured with, keeps each rank's standard output and error apart, and
# compares them byte for byte. Expects LAUNCHER_CONFIG, SCRATCH_ROOT,
# MPIEXEC_TIMEOUT and TEST_TIME_LIMIT in the environment (the CTest
# registration sets them).

set -eu

tests_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The build's record of its launcher, with what the suite plans around and
# the program's lines, from the check's launchers module.
# shellcheck disable=SC1090
. "${LAUNCHER_CONFIG:?run the tests through ctest, which sets LAUNCHER_CONFIG}"
: "${MPIEXEC_TIMEOUT:?}" "${SCRATCH_ROOT:?}" "${TEST_TIME_LIMIT:?}"
export MPIEXEC_TIMEOUT

# ask_launcher QUESTION ARG...: the launchers module's answer (see the
# check's ask module), on standard output. The rules of the launchers live
# there alone.
ask_launcher() {
  PYTHONPATH=$CHECK_PACKAGE_PARENT "$CHECK_PYTHON" -B -m mpi_hello_check.ask "$LAUNCHER_RECORD" "$@"
}

# launcher_words ARRAY QUESTION ARG...: sets ARRAY to the words of the answer.
launcher_words() {
  local -n words_=$1
  local answer="$SCRATCH/launcher-answer"
  shift
  if ! ask_launcher "$@" >"$answer"; then
    echo "FAIL: the launchers module did not answer: $*" >&2
    exit 1
  fi
  mapfile -d '' words_ <"$answer"
}

# launcher_environment QUESTION ARG...: exports the NAME=VALUE words of the
# answer.
launcher_environment() {
  local assignments
  launcher_words assignments "$@"
  [ "${#assignments[@]}" -eq 0 ] || export "${assignments[@]}"
}

# launcher_group_command OUTPUT OUTDIR [LAUNCHER_FLAG...] -- NPROCS PROGRAM [ARG...] [: NPROCS PROGRAM [ARG...]]...
# Sets GROUP_COMMAND to the command that starts one group of the programs,
# with the rank's output in files below OUTDIR (files), tagged in the
# launcher's (tagged) or merged there as a user sees it (merged).
launcher_group_command() { launcher_words GROUP_COMMAND group "$@"; }

# rank_output_file OUTDIR RANK stdout|stderr: prints the file that holds what
# the rank wrote to that stream, /dev/null where it wrote nothing.
rank_output_file() { ask_launcher rank-file "$@"; }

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

FAILURES=0
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# cannot_run WHY: this machine cannot run the test. Outside CI it is skipped
# (CTest's skip code, 77); in CI, where every test must really run, it fails.
cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: under CI, $1" >&2
    exit 1
  fi
  echo "SKIP: $1" >&2
  exit 77
}

# Ends the test: passes only if no check failed.
finish() {
  if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed under $LAUNCHER_FLAVOUR $LAUNCHER_VERSION" >&2
    exit 1
  fi
  echo "all checks passed under $LAUNCHER_FLAVOUR $LAUNCHER_VERSION"
}

# Clean-up runs however the test ends, newest step first. at_exit CODE adds a
# step (bash code, run with eval).
CLEANUPS=()
at_exit() { CLEANUPS=("$1" "${CLEANUPS[@]}"); }
# A step that fails is reported, and fails the test.
run_cleanups() {
  local status=$? step
  for step in "${CLEANUPS[@]}"; do
    if ! eval "$step"; then
      echo "FAIL: a clean-up step failed: $step" >&2
      status=1
    fi
  done
  exit "$status"
}
trap run_cleanups EXIT

# CTest ends a test that outlives its TIMEOUT with SIGKILL, which leaves no
# chance to clean up; a watchdog ends it a little earlier, through the traps.
trap 'echo "FAIL: the test ran past its limit of ${TEST_TIME_LIMIT}s" >&2; exit 1' TERM
{
  sleep "$TEST_TIME_LIMIT"
  kill -TERM $$
} 2>/dev/null &
at_exit "pkill -P $! sleep; kill $! 2>/dev/null || true"

# One scratch folder a test.
mkdir -p "$SCRATCH_ROOT"
SCRATCH=$(mktemp -d "$SCRATCH_ROOT/$(basename "$0" .sh).XXXXXX")
# A test that fails keeps its scratch folder, with the launchers' output and
# the logs, for a look.
keep_or_remove_scratch() {
  if [ "$1" -eq 0 ] && [ "$FAILURES" -eq 0 ]; then
    rm -rf "$SCRATCH"
  else
    echo "The test's files are kept in $SCRATCH" >&2
  fi
}
at_exit 'keep_or_remove_scratch "$status"'

# Fixtures: what one setup test makes for several tests (hosts, a Slurm
# cluster) and one cleanup test removes, also when tests between them fail or
# time out. The setup test makes them as any test would, between
# fixture_begin and fixture_keep, which moves the clean-up steps added in
# between, and the variables that describe what was made, into a file of the
# build folder; the resources then outlive the setup test. fixture_remove,
# in the cleanup test, runs those steps.
fixture_begin() { FIXTURE_MARK=${#CLEANUPS[@]}; }

# fixture_keep FILE VARIABLE...
fixture_keep() {
  local file=$1 count=$((${#CLEANUPS[@]} - FIXTURE_MARK))
  shift
  FIXTURE_CLEANUPS=("${CLEANUPS[@]:0:count}")
  # As globals, since the file is read inside a function.
  declare -p FIXTURE_CLEANUPS "$@" | sed -E 's/^declare -(-)?/declare -g/' >"$file.new"
  mv "$file.new" "$file"
  CLEANUPS=("${CLEANUPS[@]:count}")
}

# fixture_remove FILE: removes what the file describes, if it is there.
fixture_remove() {
  [ -f "$1" ] || return 0
  # shellcheck disable=SC1090 # written by fixture_keep
  . "$1"
  local step
  for step in "${FIXTURE_CLEANUPS[@]}"; do
    eval "$step" || fail "a clean-up step failed: $step"
  done
  rm -f "$1"
}

# use_fixture FILE WHAT: reads what a setup test made.
use_fixture() {
  if [ ! -f "$1" ]; then
    echo "FAIL: $2 are not there ($1 is missing); run the test through ctest, which makes them first" >&2
    exit 1
  fi
  # shellcheck disable=SC1090 # written by fixture_keep
  . "$1"
}

# Commands that launch_group puts in front of the launcher, for example to
# start it on another host.
LAUNCH_VIA=()

# launch_group [--merged] OUTDIR [LAUNCHER_FLAG...] -- NPROCS PROGRAM [ARG...] [: NPROCS PROGRAM [ARG...]]...
# Starts one group, each program with CMake's pre- and post-flags around it,
# and leaves every rank's output in OUTDIR; with --merged, the ranks' output
# stays in the launcher's own, as a user sees it. Sets LAUNCH_STATUS and
# LAUNCH_SECONDS; the launcher's own output goes to OUTDIR/launcher.std{out,err}.
# Reaching the launcher's time limit is a failure unless ALLOW_TIME_LIMIT=1.
launch_group() {
  local output=files
  if [ "$1" = --merged ]; then
    output=merged
    shift
  fi
  local outdir=$1
  shift
  mkdir "$outdir" # fresh: MPICH would append to files left from a run before
  launcher_group_command "$output" "$outdir" "$@"
  run_launcher "$outdir" "${LAUNCH_VIA[@]}" "${GROUP_COMMAND[@]}"
}

# run_launcher OUTDIR COMMAND...: runs a launcher command, its own output in
# OUTDIR/launcher.std{out,err}; sets LAUNCH_STATUS and LAUNCH_SECONDS.
run_launcher() {
  local outdir=$1
  shift
  local started=$SECONDS
  # Stopped before the rest is cleaned up, such as the hosts it runs on.
  at_exit stop_launcher
  # In the background, so that the watchdog's signal is handled at once.
  "$@" >"$outdir/launcher.stdout" 2>"$outdir/launcher.stderr" </dev/null &
  LAUNCHER_PID=$!
  LAUNCH_STATUS=0
  wait "$LAUNCHER_PID" || LAUNCH_STATUS=$?
  LAUNCHER_PID=
  LAUNCH_SECONDS=$((SECONDS - started))
  if [ "$LAUNCH_SECONDS" -ge "$MPIEXEC_TIMEOUT" ] && [ "${ALLOW_TIME_LIMIT:-0}" != 1 ]; then
    fail "the group ran into the launcher's time limit of ${MPIEXEC_TIMEOUT}s"
  fi
}

# stop_process PID: asks a process of this shell's (a launcher, a daemon) to
# end, giving it a few seconds to end its own children before killing it.
stop_process() {
  kill -TERM "$1" 2>/dev/null || return 0
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    process_running "$1" || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# process_running PID: whether the process runs; one that has ended but is
# not yet reaped (a daemon of a fixture, which the setup test left to PID 1)
# has ended.
process_running() {
  local state
  state=$(ps -o stat= -p "$1") || return 1
  [ "${state#Z}" = "$state" ]
}

# Stops a launcher that is still running when the test ends.
stop_launcher() { [ -z "$LAUNCHER_PID" ] || stop_process "$LAUNCHER_PID"; }
LAUNCHER_PID=

# expect_bytes WHAT FILE EXPECTED: FILE must hold exactly the bytes EXPECTED.
# A mismatch shows both sides with cat -A: line ends as $, other control bytes
# and non-ASCII bytes spelt out.
expect_bytes() {
  local what=$1 file=$2 expected=$3 got="$SCRATCH/expect_bytes.got"
  # Read once: FILE may be a pipe (a process substitution).
  cat "$file" >"$got"
  if ! cmp -s "$got" <(printf '%s' "$expected"); then
    fail "$what differs; expected:
$(printf '%s' "$expected" | cat -A)
got:
$(head -c 4000 "$got" | cat -A)"
  fi
}

# expect_rank_output OUTDIR RANK STREAM EXPECTED
expect_rank_output() {
  expect_bytes "rank $2 $3" "$(rank_output_file "$1" "$2" "$3")" "$4"
}

# expect_output_says DIR PATTERN...: the launcher's standard output in DIR
# (what the user reads) has a line that each pattern matches.
expect_output_says() {
  local dir=$1 pattern
  shift
  for pattern in "$@"; do
    grep -qE -- "$pattern" "$dir/launcher.stdout" ||
      fail "the output in $(basename "$dir") does not say: $pattern"
  done
}

# expect_status EXPECTED OUTDIR
expect_status() {
  if [ "$LAUNCH_STATUS" -ne "$1" ]; then
    fail "the launcher exited with $LAUNCH_STATUS, expected $1; it wrote: $(cat "$2/launcher.stderr")"
  fi
}

# expect_program_output OUTDIR NPROCS: a whole run of the program as it must
# be: exit 0, rank 0 exactly the count line, rank 1 exactly the empty line and
# the greeting sentence, every other rank nothing, and no standard error but
# the launcher's own known noise.
expect_program_output() {
  local outdir=$1 nprocs=$2 rank
  expect_status 0 "$outdir"
  for ((rank = 0; rank < nprocs; rank++)); do
    expected_stdout "$nprocs" "$rank"
    expect_rank_output "$outdir" "$rank" stdout "$EXPECTED_STDOUT"
    expect_rank_output "$outdir" "$rank" stderr ""
  done
  expect_launcher_quiet "the launcher's standard error" "$outdir"
}

# expect_launcher_quiet WHAT OUTDIR: the launcher wrote nothing on standard
# error but its known noise (Open MPI's harmless setpgid race).
expect_launcher_quiet() {
  local heard="$2/launcher.stderr.heard"
  ask_launcher without-noise "$2/launcher.stderr" >"$heard" ||
    fail "the launcher's record cannot tell its noise apart"
  expect_bytes "$1" "$heard" ""
}

# expect_group_of_one OUTDIR: a run of the program alone in its group: the
# count line arrives, then the send to the missing rank 1 fails the run, so
# there is no greeting and the launcher reports the failure.
expect_group_of_one() {
  local outdir=$1
  if [ "$LAUNCH_STATUS" -eq 0 ]; then
    fail "a group of one was reported as a success"
  fi
  expect_rank_output "$outdir" 0 stdout $'There are 1 processes\n'
  if grep -rq "Hello World" "$outdir"; then
    fail "a group of one printed the greeting"
  fi
}

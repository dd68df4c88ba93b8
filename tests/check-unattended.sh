#!/usr/bin/env bash
# check-unattended.sh CASE CHECK
# The installed check, run as cron, a Slurm job, CI or an ssh session runs
# it, with nobody watching:
#   INT, TERM       three test hosts, the third of which drops new TCP
#                   connections into it, so that the whole group is still
#                   waiting when the signal comes (the check started on the
#                   first host): exit 128+N, the verdict, the JSON record
#                   and the JUnit report say it was interrupted, and nothing
#                   it started runs on any host;
#   HUP             the same, the check on a terminal that closes (its
#                   pseudo-terminal's other end gone, as when an ssh session
#                   drops), so that the kernel hangs it up and what it
#                   writes after that goes nowhere;
#   pipe            this machine alone, its output into a pipe that closes at
#                   once: exit 141 (128 + SIGPIPE), no traceback, and the
#                   JUnit report written;
#   closed          this machine alone, its standard output closed, then its
#                   standard error: the verdict's exit, no traceback, and the
#                   reports written.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"

case=$1 check=$2
junit="$SCRATCH/report.xml" json="$SCRATCH/record.json"
reports=(--junit "$junit" --json "$json")

# expect_reports_say STATUS INTERRUPTED: the record and the JUnit report of
# the run, as a CI system and the user's tools read them.
expect_reports_say() {
  "$CHECK_PYTHON" - "$json" "$junit" "$1" "$2" <<'EOF' || fail "the reports do not say what the run did"
import json, sys, xml.etree.ElementTree as ElementTree
record = json.load(open(sys.argv[1]))
suite = ElementTree.parse(sys.argv[2]).getroot()
status, interrupted = int(sys.argv[3]), sys.argv[4]
assert record["status"] == status, record["status"]
assert record["interrupted"] == (interrupted if interrupted != "-" else ""), record["interrupted"]
assert record["session"]["command_line"][0] == "mpi-hello-check"
assert (suite.get("errors") == "1") == (interrupted != "-"), suite.attrib
# What ran when the signal came: the whole group, waiting on the third host.
assert bool(record["unfinished"]) == (interrupted != "-"), record["unfinished"]
assert int(suite.get("tests")) == len(record["steps"]) >= 1
EOF
}

# expect_no_traceback FILE
expect_no_traceback() {
  ! grep -q 'Traceback' "$1" || fail "a traceback: $(cat "$1")"
}

# wait_for_line FILE PATTERN: until FILE has a line that PATTERN matches.
wait_for_line() {
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matched '$2' in a minute: $(cat "$1")"
  finish
}

# interrupt SIGNAL: the check over three test hosts, given SIGNAL while its
# whole group is still starting.
interrupt() {
  local signal=$1 number
  number=$(kill -l "$signal")
  # Separate machines to the MPI: no memory shared between the hosts.
  HOSTS_SEPARATE_IPC=1
  hosts_up 3
  printf '%s\n' "${HOST_NAMES[@]}" >"$SCRATCH/hosts"
  # From the second host only: the pre-flight's test, from the first, gets
  # through, and the whole group waits.
  drop_new_connections "${HOST_NAMES[2]}" "${HOST_ADDRESSES[1]}"
  local argv=(env TMPDIR="$SCRATCH" "${ON_FIRST_HOST[@]}" "$check" --hostfile "$SCRATCH/hosts"
    --agent "$ENTER_HOST" --iface eth0 --timeout 60 "${reports[@]}")
  local out="$SCRATCH/out" err="$SCRATCH/err" status=0
  if [ "$signal" = HUP ]; then
    # The controlling process of a terminal of its own, as a command that
    # ssh runs on one is; killing script closes the terminal, and the kernel
    # hangs the check up. Its record tells how it ended.
    script -qfec "echo \$\$ >'$SCRATCH/pid'; exec $(printf '%q ' "${argv[@]}") >'$out'" \
      "$err" </dev/null >/dev/null &
  else
    "${argv[@]}" >"$out" 2>"$err" </dev/null &
  fi
  local pid=$!
  at_exit "kill -KILL $pid 2>/dev/null || true"
  wait_for_line "$err" 'pre-flight: 3 of 3 hosts passed'
  sleep 1
  local started=$SECONDS
  if [ "$signal" = HUP ]; then
    local checker tries
    checker=$(cat "$SCRATCH/pid")
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 300; tries++)); do
      kill -0 "$checker" 2>/dev/null || break
      sleep 0.1
    done
    status=$("$CHECK_PYTHON" -c 'import json, sys; print(json.load(open(sys.argv[1]))["status"])' \
      "$json" 2>/dev/null || echo none)
  else
    kill "-$signal" "$pid"
    wait "$pid" || status=$?
  fi
  echo "the check ended $((SECONDS - started)) s after SIG$signal, with exit $status"
  [ "$status" = "$((128 + number))" ] || fail "exit $status after SIG$signal, not $((128 + number))"
  expect_reports_say "$((128 + number))" "SIG$signal"
  expect_no_traceback "$err"
  if [ "$signal" != HUP ]; then
    grep -q "^verdict: INTERRUPTED by SIG$signal" "$out" || fail "the verdict: $(cat "$out")"
  fi
  expect_hosts_idle
}

case "$case" in
INT | TERM | HUP) interrupt "$case" ;;
pipe)
  status=0
  (
    set -o pipefail
    TMPDIR="$SCRATCH" "$check" -n 2 "${reports[@]}" 2>"$SCRATCH/err" </dev/null | true
  ) || status=$?
  [ "$status" = 141 ] || fail "exit $status into a pipe that closed, not 141"
  expect_no_traceback "$SCRATCH/err"
  expect_reports_say 0 -
  ;;
closed)
  for stream in 1 2; do
    status=0
    rm -f "$junit" "$json"
    if [ "$stream" = 1 ]; then
      TMPDIR="$SCRATCH" "$check" -n 2 "${reports[@]}" 2>"$SCRATCH/err" </dev/null >&- || status=$?
    else
      TMPDIR="$SCRATCH" "$check" -n 2 "${reports[@]}" >"$SCRATCH/err" </dev/null 2>&- || status=$?
    fi
    [ "$status" = 0 ] || fail "exit $status with stream $stream closed, not 0"
    expect_no_traceback "$SCRATCH/err"
    expect_reports_say 0 -
  done
  ;;
*)
  echo "usage: check-unattended.sh INT|TERM|HUP|pipe|closed CHECK" >&2
  exit 2
  ;;
esac

finish

#!/usr/bin/env bash
# check-history.sh CASE HOSTS CHECK
# The installed check, run again and again over the same test hosts (which
# share no memory), with a history of its runs:
#   baseline  three healthy runs kept in a history, the first also writing
#             its metrics, which promtool reads and which say what its
#             record does; then every host's sending slowed alike (a token
#             bucket): the run's own speed step passes, and held to the
#             baseline the whole cluster's change is named once, no host;
#             then one host's sending slowed by about half, which the run's
#             own statistics do not catch: named against its past;
#   budget    runs with --budget, one after another, until the history
#             holds every pair proven both ways: as many runs as the
#             schedule's rounds take at the budget's rounds a run, each
#             greeting every host, each saying how many pairs it proved.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"

case=$1 count=$2 check=$3
# promtool, which scripts/install-packages.sh --tests installs, or on Debian
# 12 unpacks into build/tools: found as the test runs, not as the build was
# configured, which ./run.sh may have done before the tools were set up.
promtool=$(command -v promtool || echo "$(dirname "$0")/../build/tools/promtool")
HOSTS_SEPARATE_IPC=1
hosts_up "$count"
printf '%s\n' "${HOST_NAMES[@]}" >"$SCRATCH/hosts"
history="$SCRATCH/history"
# The check bounds each of its groups; the whole is bounded by the test's
# own limit.
ALLOW_TIME_LIMIT=1

# run_check NAME OPTION...: the check over the hosts, from the first of
# them, its output in SCRATCH/NAME.
run_check() {
  local name=$1
  shift
  mkdir "$SCRATCH/$name"
  run_launcher "$SCRATCH/$name" env TMPDIR="$SCRATCH" "${ON_FIRST_HOST[@]}" "$check" \
    --hostfile "$SCRATCH/hosts" --agent "$ENTER_HOST" --iface eth0 --timeout 20 "$@"
  sed 's/^/  | /' "$SCRATCH/$name/launcher.stdout"
  expect_status 0 "$SCRATCH/$name"
}

# slow_every_host RATE: each host's sending held to RATE, with a bucket
# large enough for the rate to be reached.
slow_every_host() {
  local host
  for host in "${HOST_NAMES[@]}"; do
    limit_sending "$host" "$1" 64kbit
  done
}

# rate_for SHARE: the token bucket's rate that brings a link to SHARE of
# the first healthy run's median speed (which differs from one release's
# MPI to the next): a bucket delivers about three quarters of its rate.
rate_for() {
  "$CHECK_PYTHON" - "$SCRATCH/healthy1.json" "$1" <<'EOF'
import json, statistics, sys
speeds = [s["bandwidth"] for s in json.load(open(sys.argv[1]))["speeds"]]
print(f"{max(8, round(statistics.median(speeds) * float(sys.argv[2]) * 8 / 0.75e6))}mbit")
EOF
}

case "$case" in
baseline)
  for run in 1 2 3; do
    run_check "healthy$run" --history "$history" --json "$SCRATCH/healthy$run.json" \
      --metrics "$SCRATCH/healthy$run.prom"
  done
  "$promtool" check metrics <"$SCRATCH/healthy1.prom" || fail "promtool does not read the metrics"
  "$CHECK_PYTHON" - "$SCRATCH/healthy1.json" "$SCRATCH/healthy1.prom" <<'EOF' || fail "the metrics do not say what the record does"
import json, re, sys
record = json.load(open(sys.argv[1]))
samples = {}
for line in open(sys.argv[2]):
    if not line.startswith("#"):
        key, value = line.rsplit(" ", 1)
        samples[key] = float(value)
for speed in record["speeds"]:
    link = f'{{source="{speed["source"]}",dest="{speed["dest"]}"}}'
    assert samples[f"mpi_hello_check_link_bandwidth_bytes_per_second{link}"] == speed["bandwidth"], link
    assert samples[f"mpi_hello_check_link_passed{link}"] == 1, link
for counters in record["tcp"]:
    host = f'{{host="{counters["host"]}"}}'
    assert samples[f"mpi_hello_check_host_tcp_resent_segments{host}"] == counters["resent"]
assert len(record["tcp"]) == len(record["hosts"])
assert all(samples[f'mpi_hello_check_host_passed{{host="{h}"}}'] == 1 for h in record["hosts"])
assert samples["mpi_hello_check_passed"] == 1
assert samples["mpi_hello_check_duration_seconds"] == record["seconds"] > 0
EOF
  [ "$(find "$history" -name 'run-*.json' | wc -l)" -eq 3 ] || fail "the history does not hold the three runs"

  slow_every_host "$(rate_for 0.33)"
  run_check slowed --baseline "$history" --history "$history"
  expect_output_says "$SCRATCH/slowed" "^speed: 12 directed links, .* +pass" \
    "^baseline: 12 directed links held to their past over 3 runs .* +warn" \
    "^    every link is [0-9]+% slower than the baseline of 3 runs .*: a change to the whole cluster \(a driver, a setting, a firmware\), not to some of its hosts"
  ! grep -E "^    ${HOST_NAMES[0]%-h*}-h[0-9]+: the bandwidth" "$SCRATCH/slowed/launcher.stdout" ||
    fail "a change of every host names hosts"

  for host in "${HOST_NAMES[@]}"; do
    ip netns exec "$host" tc qdisc del dev eth0 root
  done
  slowed=${HOST_NAMES[1]}
  limit_sending "$slowed" "$(rate_for 0.4)" 64kbit
  # Held to the three healthy runs alone: the slowed run is in the history
  # now, and ended with a warning.
  mkdir "$SCRATCH/healthy"
  cp "$history"/run-*.json "$SCRATCH/healthy/"
  rm "$(find "$SCRATCH/healthy" -name 'run-*.json' | sort | tail -n 1)"
  run_check one-slow --baseline "$SCRATCH/healthy"
  expect_output_says "$SCRATCH/one-slow" "^speed: 12 directed links, .* +pass" \
    "^    $slowed: the bandwidth out of it is [0-9]+% below its own past \(the median of its 3 links\)"
  ;;
budget)
  rounds=$((count % 2 ? count : count - 1))
  # 5 seconds: three rounds a run.
  runs=$(((rounds + 2) / 3))
  pairs=$((count * (count - 1) / 2)) each=$((3 * (count / 2)))
  for ((run = 1; run <= runs; run++)); do
    run_check "run$run" --history "$history" --budget 5
    expect_output_says "$SCRATCH/run$run" "^all $count hosts, 2 ranks each +(pass|warn)" \
      "^probe \(--budget\): [0-9]+ of [0-9]+ directed links answered with the right bytes +pass" \
      "^budget: [0-9]+ of $pairs pairs proven in 5 s(; .*)? +pass"
  done
  expect_output_says "$SCRATCH/run1" "^budget: $each of $pairs pairs proven in 5 s; $((pairs - each)) never proven; the oldest proven .* +pass"
  # The records list the links that did not pass, and tell those that did.
  PYTHONPATH=$CHECK_PACKAGE_PARENT "$CHECK_PYTHON" -B - "$history" "$count" "$runs" <<'EOF' ||
import glob, sys
from mpi_hello_check.links import every_link
from mpi_hello_check.records import RunRecord
paths = sorted(glob.glob(f"{sys.argv[1]}/run-*.json"))
records = [RunRecord.from_json(open(p).read()) for p in paths]
count, runs = int(sys.argv[2]), int(sys.argv[3])
assert len(records) == runs, len(records)
proven = set()
for record in records:
    links = every_link(record.links, record.unlisted)
    passed = {(l.source, l.dest) for l in links if l.verdict == "pass"}
    mine = {frozenset(p) for p in passed if p[::-1] in passed}
    assert 0 < len(mine) <= 3 * (count // 2), len(mine)
    proven |= mine
assert len(proven) == count * (count - 1) // 2, len(proven)
EOF
    fail "the runs did not prove every pair, as their records show"
  expect_output_says "$SCRATCH/run$runs" "^budget: [0-9]+ of $pairs pairs proven in 5 s; the oldest proven [0-9-]+ [0-9:]+ UTC +pass"
  ;;
*)
  echo "usage: check-history.sh baseline|budget HOSTS CHECK" >&2
  exit 2
  ;;
esac
expect_hosts_idle
finish

#!/usr/bin/env bash
# check-merged.sh PROGRAM NPROCS RUNS
# What a user reads: a group of NPROCS over two test hosts, rank 0 and rank 1
# on different hosts, started RUNS times, the launcher's own standard output
# kept as the terminal would show it. Each time it must hold the count line
# and rank 1's empty line and sentence, each whole, in either order, and
# nothing else; the launcher writes nothing on its standard error.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"

program=$1 nprocs=$2 runs=$3

use_shared_hosts
across_hosts "$nprocs"

count_line="There are $nprocs processes"$'\n'
failed_runs=0
for ((run = 1; run <= runs; run++)); do
  out="$SCRATCH/run.$run"
  failures_before=$FAILURES
  launch_group --merged "$out" "${HOSTS_FLAGS[@]}" -- "$nprocs" "$program"
  expect_status 0 "$out"
  if ! cmp -s "$out/launcher.stdout" <(printf '%s' "$count_line$GREETING_LINE") &&
    ! cmp -s "$out/launcher.stdout" <(printf '%s' "$GREETING_LINE$count_line"); then
    fail "run $run: the launcher's output is not the two lines, each whole; it is:
$(head -c 4000 "$out/launcher.stdout" | cat -A)"
  fi
  expect_launcher_quiet "run $run: the launcher's standard error" "$out"
  [ "$FAILURES" -eq "$failures_before" ] || failed_runs=$((failed_runs + 1))
done
expect_hosts_idle
echo "$failed_runs of $runs runs failed"

finish

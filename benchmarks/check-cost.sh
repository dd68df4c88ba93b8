#!/usr/bin/env bash
# benchmarks/check-cost.sh [openmpi|mpich...]
#   (CHECK_COST_SIZES="8 16 32 64 128" CHECK_COST_BROKEN="16 64 128"
#    CHECK_COST_LOSSY="16 64" CHECK_COST_SWITCH="64" CHECK_COST_APART="64")
# What mpi-hello-check costs on a healthy cluster, against one bare launch of
# the program over the same hosts, and how soon it names a broken host, on
# test hosts that share no memory (network namespaces, as the tests make
# them), under each MPI named (both by default). Needs root. For each size of
# CHECK_COST_SIZES: the median of 3 bare launches (two ranks a host, the
# whole group's shape) and of 3 healthy checks, their ratio, how many of
# those checks warned (a healthy cluster must not), and how many bare
# launches hung in leaving MPI (MPICH 4.0's, now and then: ended at 15 s,
# and a quarter of a second more a host, and run again, so that the median
# is of launches that ended); then, for each size of CHECK_COST_BROKEN, one
# host whose incoming connections are dropped, checked with --timeout 15:
# how long until the verdict, and whether it names the host (as the host
# that connections into fail, or as the one in every group that failed);
# then, for each size of CHECK_COST_LOSSY, one host that drops 5% of the
# packets into it: how long until the verdict, and whether it names the
# host for lost packets; then, for each size of CHECK_COST_SWITCH, 16 hosts
# cut off from the test network's switch (they can still be entered),
# --timeout 15: how long until the verdict, and how many of the 16 it
# names; and, for each size of CHECK_COST_APART, the same of 16 hosts
# behind a switch that the first host, where the check runs, still
# reaches, and no other host does. What each fault case's check printed is
# kept, in build/MPI/benchmarks/check-N-hosts-CASE.out. Prints a table. A
# benchmark, not a test: it passes or fails
# nothing; the goals are a healthy check at most 3 times a bare launch, the
# broken host named within 60 s, and the 16 within 90 s. The test network
# holds 244 test hosts (192.0.2.11 to .254).
set -eu

# The sizes measured; CHECK_COST_SIZES="16" measures one.
read -ra SIZES <<<"${CHECK_COST_SIZES-8 16 32 64 128}"
read -ra BROKEN <<<"${CHECK_COST_BROKEN-16 64 128}"
read -ra LOSSY <<<"${CHECK_COST_LOSSY-16 64}"
read -ra SWITCH <<<"${CHECK_COST_SWITCH-64}"
read -ra APART <<<"${CHECK_COST_APART-64}"
# How many hosts a dead switch cuts off, or keeps apart.
SWITCH_HOSTS=16
RUNS=3
# A bare launch takes a few seconds at most here, and a tenth of a second
# more a host; one that reaches this limit has hung (MPICH 4.0's group
# hangs in leaving MPI now and then).
BARE_LIMIT_AT_LEAST=15
BARE_TRIES=3

# median SECONDS...: the middle value.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# timed COMMAND...: runs it, its output in SCRATCH/out and err; prints its
# seconds, to a hundredth.
timed() {
  local start end
  start=$EPOCHREALTIME
  "$@" >"$SCRATCH/out" 2>"$SCRATCH/err" </dev/null || true
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

# bare_launch COMMAND...: one bare launch that ended by itself, run again
# (up to BARE_TRIES times) where it hung to BARE_LIMIT; sets BARE_SECONDS
# and adds the launches that hung to HUNG.
bare_launch() {
  local try
  BARE_LIMIT=$((BARE_LIMIT_AT_LEAST + ${#HOST_NAMES[@]} / 4))
  for ((try = 1; try <= BARE_TRIES; try++)); do
    BARE_SECONDS=$(MPIEXEC_TIMEOUT=$BARE_LIMIT timed "$@")
    awk -v took="$BARE_SECONDS" -v limit="$BARE_LIMIT" 'BEGIN { exit !(took >= limit) }' || return 0
    HUNG=$((HUNG + 1))
  done
}

# measure_case MPI HOSTS healthy|inbound: one case, on hosts of its own, in
# a process of its own (the test library's clean-up ends with it); prints
# "MPI HOSTS CASE BARE CHECK NAMED WARNED HUNG".
measure_case() {
  local mpi=$1 count=$2 case=$3 build="$PWD/build/$1"
  export LAUNCHER_CONFIG="$build/launcher-config.sh" MPIEXEC_TIMEOUT=60 TEST_TIME_LIMIT=1800
  export SCRATCH_ROOT="$build/benchmarks/scratch"
  # shellcheck source=../tests/lib/group.sh
  . tests/lib/group.sh
  # shellcheck source=../tests/lib/hosts.sh
  . tests/lib/hosts.sh
  HOSTS_SEPARATE_IPC=1
  hosts_up "$count"
  printf '%s\n' "${HOST_NAMES[@]}" >"$SCRATCH/hosts"
  local check="$build/benchmarks/installed/bin/mpi-hello-check" bare=() checks=() i named=-
  # Two ranks a host, rank r on host r mod count, as the check's whole group
  # runs.
  ranks_over_hosts $((2 * count)) "${HOST_NAMES[@]}"
  launcher_hosts_flags "$SCRATCH/hostfile" "$ENTER_HOST" "" eth0 "${RANK_HOSTS[@]}"
  launcher_group_command merged "$SCRATCH/bare" "${HOSTS_FLAGS[@]}" -- $((2 * count)) \
    "$build/benchmarks/installed/bin/mpi-hello"
  local launch=("${GROUP_COMMAND[@]}")
  local run_check=("${ON_FIRST_HOST[@]}" "$check" --hostfile "$SCRATCH/hosts" --agent "$ENTER_HOST"
    --iface eth0)
  # CHECK_COST_KEEP=1: every check keeps what its launches wrote, in
  # build/MPI/benchmarks/kept.
  if [ "${CHECK_COST_KEEP:-0}" = 1 ]; then
    mkdir -p "$build/benchmarks/kept"
    run_check=(env TMPDIR="$build/benchmarks/kept" "${run_check[@]}" --keep)
  fi
  if [ "$case" = inbound ]; then
    drop_new_connections "${HOST_NAMES[2]}"
    checks+=("$(TMPDIR=$SCRATCH timed "${run_check[@]}" --timeout 15)")
    cp "$SCRATCH/out" "$build/benchmarks/check-$count-hosts-$case.out"
    named=no
    ! grep -qE "(connections into|every group with) ${HOST_NAMES[2]} (fail|in it failed)|every group that failed has ${HOST_NAMES[2]} in it" "$SCRATCH/out" ||
      named=yes
    echo "$mpi $count inbound - ${checks[0]} $named"
    return
  fi
  if [ "$case" = switch ] || [ "$case" = apart ]; then
    local block=("${HOST_NAMES[@]:2:SWITCH_HOSTS}") reach
    # apart: the block reaches itself and the first host, where the check
    # runs, and no other host.
    reach="{ $(IFS=,; echo "${HOST_ADDRESSES[0]},${HOST_ADDRESSES[*]:2:SWITCH_HOSTS}") }"
    for host in "${block[@]}"; do
      if [ "$case" = switch ]; then
        cut_off "$host"
      else
        host_firewall "$host" "ip saddr != $reach drop" "ip daddr != $reach drop"
      fi
    done
    checks+=("$(TMPDIR=$SCRATCH timed "${run_check[@]}" --timeout 15)")
    cp "$SCRATCH/out" "$build/benchmarks/check-$count-hosts-$case.out"
    named=0
    for host in "${block[@]}"; do
      ! grep -qE "^pre-flight $host +FAIL|(every group with|daemons on .*)$host" "$SCRATCH/out" ||
        named=$((named + 1))
    done
    echo "$mpi $count $case - ${checks[0]} $named"
    return
  fi
  if [ "$case" = lossy ]; then
    drop_some_packets "${HOST_NAMES[2]}" 5
    checks+=("$(TMPDIR=$SCRATCH timed "${run_check[@]}")")
    named=no
    ! grep -qE "^ *${HOST_NAMES[2]}: packets into it are lost" "$SCRATCH/out" || named=yes
    echo "$mpi $count lossy - ${checks[0]} $named"
    return
  fi
  local warned=0
  HUNG=0
  # Only this run's checks are kept.
  rm -f "$build/benchmarks/check-$count-hosts-run-"*.out
  for ((i = 0; i < RUNS; i++)); do
    bare_launch "${ON_FIRST_HOST[@]}" "${launch[@]}"
    bare+=("$BARE_SECONDS")
    checks+=("$(timed "${run_check[@]}")")
    grep -q '^verdict: PASS' "$SCRATCH/out" || named=FAIL
    ! grep -q '^verdict: PASS.*warning' "$SCRATCH/out" || warned=$((warned + 1))
    # What a check that did not pass cleanly printed is kept, for a look.
    if ! grep -q '^verdict: PASS, [^;]*$' "$SCRATCH/out"; then
      cp "$SCRATCH/out" "$build/benchmarks/check-$count-hosts-run-$i.out"
      echo "the check did not pass cleanly: $build/benchmarks/check-$count-hosts-run-$i.out" >&2
    fi
  done
  echo "$mpi $count healthy $(median "${bare[@]}") $(median "${checks[@]}") $named $warned $HUNG"
}

# table: the lines of measure_case as a table.
table() {
  awk 'BEGIN { print "| MPI | hosts | case | one bare launch | the check | ratio |"; print "| --- | --- | --- | --- | --- | --- |" }
    $3 == "healthy" { printf "| %s | %s | healthy%s%s%s | %.2f s | %.2f s | %.1fx |\n", $1, $2, ($6 == "FAIL" ? " (a step FAILED)" : ""), ($7 > 0 ? " (" $7 " of the runs warned)" : ""), ($8 > 0 ? " (" $8 " bare launches hung in leaving MPI, run again)" : ""), $4, $5, $5 / $4 }
    $3 == "inbound" { printf "| %s | %s | one host drops connections into it, --timeout 15 | | %.1f s | %s |\n", $1, $2, $5, ($6 == "yes" ? "named" : "NOT named") }
    $3 == "switch" { printf "| %s | %s | 16 hosts cut off from the switch, --timeout 15 | | %.1f s | %s of 16 named |\n", $1, $2, $5, $6 }
    $3 == "apart" { printf "| %s | %s | 16 hosts behind a switch that only the launching host reaches, --timeout 15 | | %.1f s | %s of 16 named |\n", $1, $2, $5, $6 }
    $3 == "lossy" { printf "| %s | %s | one host drops 5%% of the packets into it | | %.1f s | %s |\n", $1, $2, $5, ($6 == "yes" ? "named for lost packets" : "NOT named for lost packets") }'
}

main() {
  cd "$(dirname "$0")/.."
  if [ "${1:-}" = --case ]; then
    shift
    measure_case "$@"
    return
  fi
  local mpis=("$@") mpi count lines=()
  [ "${#mpis[@]}" -gt 0 ] || mpis=(openmpi mpich)
  scripts/install-packages.sh --tests "${mpis[@]}" >&2
  for mpi in "${mpis[@]}"; do
    scripts/build.sh "$mpi" >&2
    cmake --install "build/$mpi" --prefix "build/$mpi/benchmarks/installed" >/dev/null
    for count in "${SIZES[@]}"; do
      lines+=("$("$0" --case "$mpi" "$count" healthy)")
      echo "${lines[-1]}" >&2
    done
    for count in "${BROKEN[@]}"; do
      lines+=("$("$0" --case "$mpi" "$count" inbound)")
      echo "${lines[-1]}" >&2
    done
    for count in "${SWITCH[@]}"; do
      lines+=("$("$0" --case "$mpi" "$count" switch)")
      echo "${lines[-1]}" >&2
    done
    for count in "${APART[@]}"; do
      lines+=("$("$0" --case "$mpi" "$count" apart)")
      echo "${lines[-1]}" >&2
    done
    for count in "${LOSSY[@]}"; do
      lines+=("$("$0" --case "$mpi" "$count" lossy)")
      echo "${lines[-1]}" >&2
    done
  done
  printf '%s\n' "${lines[@]}" | table
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

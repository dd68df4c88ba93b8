#!/usr/bin/env bash
# benchmarks/launch-cost.sh [openmpi|mpich...]
# What the run command and the program cost beyond a bare launch, measured
# with paired runs by hyperfine, under each MPI named (both by default):
#   - a warm ./run.sh against the bare launcher line it ends in (4 processes);
#   - the program against a program that only joins and leaves MPI, at 4 and
#     64 processes.
# Prints each pair's ratio. A benchmark, not a test: it passes or fails
# nothing; the goal for the warm run command is at most 1.10 times a bare
# launch.
set -eu
cd "$(dirname "$0")/.."

mpis=("$@")
[ "${#mpis[@]}" -gt 0 ] || mpis=(openmpi mpich)

scripts/install-packages.sh --benchmark "${mpis[@]}" >&2

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# compare NAME COMMAND BASELINE: runs both, interleaved, and prints the ratio
# of their mean times.
compare() {
  local name=$1 command=$2 baseline=$3
  hyperfine --style basic --warmup 3 --runs "${RUNS:-30}" --export-csv "$results/$name.csv" \
    -n "$name" "$command" -n baseline "$baseline" >&2
  # The CSV's first line names the columns; its rows are the command's name
  # and its mean time (seconds), then more.
  awk -F, -v name="$name" 'NR > 1 { mean[$1] = $2 }
    END { printf "%s: %.3f s against %.3f s, %.2fx\n", name, mean[name], mean["baseline"],
          mean[name] / mean["baseline"] }' "$results/$name.csv"
}

summary=()
for mpi in "${mpis[@]}"; do
  ./run.sh --mpi "$mpi" >/dev/null # set up and build, so that every run is warm
  scripts/build.sh "$mpi" join-and-leave
  # shellcheck source=/dev/null # written by the build
  . "build/$mpi/launcher-config.sh"
  for nprocs in 4 64; do
    flags=("${LAUNCHER_FLAGS_WITHIN_CORES[@]}")
    [ "$nprocs" -le "$LAUNCHER_CORES" ] || flags=("${LAUNCHER_FLAGS_PAST_CORES[@]}")
    launch="${MPIEXEC[*]} ${flags[*]} ${MPIEXEC_NUMPROC_FLAG[*]} $nprocs"
    if [ "$nprocs" -eq 4 ]; then
      summary+=("$(compare "$mpi-run.sh" "./run.sh --mpi $mpi" "$launch build/$mpi/mpi-hello")")
    fi
    summary+=("$(compare "$mpi-program-n$nprocs" "$launch build/$mpi/mpi-hello" \
      "$launch build/$mpi/benchmarks/join-and-leave")")
  done
done
printf '%s\n' "${summary[@]}"

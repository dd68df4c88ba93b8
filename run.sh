#!/usr/bin/env bash
# ./run.sh [--mpi openmpi|mpich] [NPROCS]
# Sets up what is missing, builds the program and runs it as a group of NPROCS
# processes (4 unless given) under Open MPI, or under MPICH with --mpi mpich
# (or MPI=mpich in the environment). Once set up, it only brings the build up
# to date, quietly, and launches: the terminal shows the program's output.
set -eu
cd "$(dirname "$0")"

usage() {
  echo "usage: $0 [--mpi openmpi|mpich] [NPROCS]" >&2
  echo "  Runs the program as a group of NPROCS processes (default 4) under" >&2
  echo "  Open MPI (default) or MPICH; MPI=mpich in the environment also chooses MPICH." >&2
  exit 2
}

mpi=${MPI:-openmpi}
nprocs=4
while [ $# -gt 0 ]; do
  case "$1" in
  --mpi)
    [ $# -ge 2 ] || usage
    mpi=$2
    shift 2
    ;;
  -h | --help) usage ;;
  *[!0-9]* | 0 | "") usage ;;
  *)
    nprocs=$1
    shift
    ;;
  esac
done
case "$mpi" in
openmpi | mpich) ;;
*) usage ;;
esac

# The build records its launcher; while that launcher is there, the packages
# are too, and there is nothing to set up.
config="build/$mpi/launcher-config.sh"
# shellcheck source=/dev/null # written by the build
if [ ! -f "$config" ] || ! . "./$config" || [ ! -x "${MPIEXEC[0]}" ]; then
  scripts/install-packages.sh "$mpi" >&2
  scripts/build.sh "$mpi" >&2
  # shellcheck source=/dev/null
  . "./$config"
else
  scripts/build.sh "$mpi" mpi-hello >&2
fi

# What the launcher needs for a group of this size here, as the build recorded.
flags=("${LAUNCHER_FLAGS_WITHIN_CORES[@]}")
[ "$nprocs" -le "$LAUNCHER_CORES" ] || flags=("${LAUNCHER_FLAGS_PAST_CORES[@]}")
exec "${MPIEXEC[@]}" "${flags[@]}" "${MPIEXEC_NUMPROC_FLAG[@]}" "$nprocs" \
  "${MPIEXEC_PREFLAGS[@]}" "build/$mpi/mpi-hello" "${MPIEXEC_POSTFLAGS[@]}"

#!/usr/bin/env bash
# ./run.sh [--mpi openmpi|mpich] [NPROCS]
# Sets up what is missing, builds the program and runs it as a group of NPROCS
# processes (4 unless given) under Open MPI, or under MPICH with --mpi mpich
# (or MPI=mpich in the environment).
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

scripts/install-packages.sh "$mpi" >&2
scripts/build.sh "$mpi" >&2

. scripts/launcher-rules.sh
mpiexec=$(sed -n 's/^MPIEXEC_EXECUTABLE:[A-Z]*=//p' "build/$mpi/CMakeCache.txt")
launcher_rule_flags "$(launcher_flavour "$mpiexec")" "$nprocs"
exec "$mpiexec" "${LAUNCHER_RULE_FLAGS[@]}" -n "$nprocs" "build/$mpi/mpi-hello"

#!/usr/bin/env bash
# make-packages.sh [MPI...]
# Makes the Debian package of the program for each MPI named (openmpi, mpich;
# both unless given): installs what is missing, builds the MPI's preset, and
# runs CPack there. Prints the path of each package it made; they are also
# copied into build/packages/.
set -eu

usage() {
  echo "usage: $0 [openmpi|mpich...]" >&2
  exit 2
}

# make_package MPI: builds the preset MPI and packs it; prints the package.
make_package() {
  local mpi=$1 made
  scripts/build.sh "$mpi" >&2
  rm -rf "build/$mpi/packages"
  cpack --preset "$mpi" >&2
  made=$(find "build/$mpi/packages" -maxdepth 1 -name '*.deb' -print)
  [ -n "$made" ] || { echo "error: cpack made no package in build/$mpi/packages" >&2 && return 1; }
  cp "$made" build/packages/
  echo "build/packages/${made##*/}"
}

main() {
  cd "$(dirname "$0")/.."
  local mpis=("$@") mpi
  [ "${#mpis[@]}" -gt 0 ] || mpis=(openmpi mpich)
  for mpi in "${mpis[@]}"; do
    case "$mpi" in
    openmpi | mpich) ;;
    *) usage ;;
    esac
  done
  scripts/install-packages.sh --packages "${mpis[@]}" >&2
  mkdir -p build/packages
  for mpi in "${mpis[@]}"; do
    make_package "$mpi"
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

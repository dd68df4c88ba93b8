#!/usr/bin/env bash
# install-packages.sh [--tests] MPI...
# Installs with apt-get whatever is missing to build the program against each
# MPI named (openmpi, mpich), and with --tests what the test suite needs too.
# Does nothing when all is there; keeps the machine's choice of default MPI
# (the mpicc and mpiexec on PATH) as it was before.
set -eu

usage() {
  echo "usage: $0 [--tests] openmpi|mpich..." >&2
  exit 2
}

packages=(g++ cmake ninja-build)
mpis=0
for arg in "$@"; do
  case "$arg" in
  --tests) packages+=(iproute2 util-linux procps slurm-wlm munge) ;;
  openmpi) packages+=(openmpi-bin libopenmpi-dev) mpis=$((mpis + 1)) ;;
  mpich) packages+=(mpich libmpich-dev) mpis=$((mpis + 1)) ;;
  *) usage ;;
  esac
done
[ "$mpis" -gt 0 ] || usage

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ "${#missing[@]}" -gt 0 ] || exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "error: these packages are missing and there is no apt-get to install them: ${missing[*]}" >&2
  echo "Install their equivalents with your system's package manager, then run this again." >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "error: these packages are missing: ${missing[*]}" >&2
  echo "Run this as root, install sudo, or have an administrator run: apt-get install ${missing[*]}" >&2
  exit 1
fi

# Debian points mpicc and mpiexec at one MPI through the alternatives system;
# installing a second MPI may move them. Note where they point now.
default_mpi=$(update-alternatives --get-selections 2>/dev/null | grep -E '^(mpi|mpirun|mpi-[^ ]+) ' || true)

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"

while read -r name _ value; do
  [ -n "$name" ] || continue
  if [ "$(update-alternatives --query "$name" | sed -n 's/^Value: //p')" != "$value" ]; then
    echo "Keeping $name pointed at $value, as it was before"
    "${as_root[@]}" update-alternatives --set "$name" "$value"
  fi
done <<<"$default_mpi"

#!/usr/bin/env bash
# install-packages.sh [--tests] [--benchmark] [--release-roots] [--packages] [MPI...]
# Installs with apt-get whatever is missing to build the program against each
# MPI named (openmpi, mpich), with --tests what the test suite needs too, with
# --benchmark what the benchmark needs, with --release-roots what makes a
# root of another Debian release, and with --packages what makes and checks
# Debian packages.
# Does nothing when all is there; keeps the machine's choice of default MPI
# (the mpicc and mpiexec on PATH) as it was before.
set -eu

usage() {
  echo "usage: $0 [--tests] [--benchmark] [--release-roots] [--packages] [openmpi|mpich...]" >&2
  exit 2
}

[ $# -gt 0 ] || usage
packages=()
tools=""
build_tools=(g++ cmake ninja-build python3)
for arg in "$@"; do
  case "$arg" in
  --tests)
    tools="$(cd "$(dirname "$0")/.." && pwd)/build/tools"
    packages+=(iproute2 util-linux procps strace slurm-wlm munge nftables libxml2-utils man-db librsvg2-bin netpbm chromium python3-pytest black pyflakes3)
    ;;
  --benchmark) packages+=(hyperfine) ;;
  --release-roots) packages+=(mmdebstrap) ;;
  --packages) packages+=(dpkg-dev lintian) ;;
  openmpi) packages+=("${build_tools[@]}" openmpi-bin libopenmpi-dev) ;;
  mpich) packages+=("${build_tools[@]}" mpich libmpich-dev) ;;
  *) usage ;;
  esac
done

# fetch_promtool: prometheus's promtool, which proves the metrics' format:
# Debian 13 packages it alone; Debian 12 only with the server, from whose
# package it is unpacked into build/tools, never installed, since
# installing that package would start the server.
fetch_promtool() {
  [ -n "$tools" ] && [ ! -x "$tools/promtool" ] || return 0
  command -v promtool >/dev/null 2>&1 && return 0
  apt-cache show promtool >/dev/null 2>&1 || "${as_root[@]}" apt-get update -q
  if apt-cache show promtool >/dev/null 2>&1; then
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends promtool
    return 0
  fi
  local deb="$tools/deb"
  mkdir -p "$deb"
  echo "Unpacking promtool into $tools"
  (cd "$deb" && apt-get download -q prometheus)
  dpkg-deb --fsys-tarfile "$deb"/prometheus_*.deb | tar -xO ./usr/bin/promtool >"$tools/promtool.new"
  chmod +x "$tools/promtool.new"
  mv "$tools/promtool.new" "$tools/promtool"
  rm -rf "$deb"
}

# One query for all: it lists the installed ones.
installed=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
  awk '$1 == "ii" { printf "%s ", $2 }') "
missing=()
for package in "${packages[@]}"; do
  case "$installed ${missing[*]} " in
  *" $package "*) ;;
  *) missing+=("$package") ;;
  esac
done
as_root=()
[ "$(id -u)" -eq 0 ] || ! command -v sudo >/dev/null 2>&1 || as_root=(sudo)
if [ "${#missing[@]}" -eq 0 ]; then
  fetch_promtool
  exit 0
fi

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
fetch_promtool

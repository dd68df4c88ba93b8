#!/usr/bin/env bash
# in-debian-release.sh RELEASE [COMMAND [ARG...]]
# Runs COMMAND (./test.sh unless given) on a copy of this repository inside a
# fresh root of Debian RELEASE (trixie, bookworm, ...), made once with
# mmdebstrap from the Debian archive this machine's apt already uses and kept
# in build/releases/RELEASE. The root gets what a real machine has: / is a
# mount point of mode 755, /run, /tmp and /dev/shm are tmpfs, and /etc/hosts
# and /etc/hostname are as Debian's installer writes them. Everything the
# command starts ends with it: it runs in namespaces of its own (mounts, PIDs,
# IPC, host name), which go when it ends. Needs root.
#
#   scripts/in-debian-release.sh trixie                # the suite on Debian 13
#   scripts/in-debian-release.sh trixie ./run.sh 8     # the program on Debian 13
#   scripts/in-debian-release.sh trixie bash           # a shell there
set -eu
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 RELEASE [COMMAND [ARG...]]   (RELEASE: trixie, bookworm, ...)" >&2
  exit 2
}
[ $# -ge 1 ] || usage
release=$1
shift
case "$release" in
"" | *[!a-z0-9-]*) usage ;;
esac
[ $# -gt 0 ] || set -- ./test.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "error: making and entering a Debian root needs root; run: sudo $0 $release $*" >&2
  exit 1
fi

. scripts/lib/debian-root.sh
root="$PWD/build/releases/$release"
copy=/root/mpi-hello

# The repository as it is here (committed or not, without build/) replaces
# the root's copy; the copy's own build/ is kept, so a second run rebuilds
# only what changed.
copy_repository() {
  local dest="$root$copy"
  mkdir -p "$dest"
  find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
  git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --create --file=- | tar --extract --directory="$dest" --file=-
}

[ -d "$root" ] || make_debian_root "$release" "$root"
copy_repository
run_in_debian_root "$root" "$copy" "$@"

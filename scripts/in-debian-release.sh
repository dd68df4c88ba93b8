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

top=$PWD
root="$top/build/releases/$release"
copy=/root/mpi-hello

# The mirror of the first Debian source this machine's apt uses (one-line or
# deb822 format), so that the root comes from the same archive.
debian_mirror() {
  local mirror
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }')
  [ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '$1 == "URIs:" && $2 ~ /\/debian\/?$/ { print $2; exit }')
  echo "${mirror:-http://deb.debian.org/debian}"
}

make_root() {
  if ! command -v mmdebstrap >/dev/null; then
    scripts/install-packages.sh --release-roots
  fi
  local mirror partial="$root.partial"
  mirror=$(debian_mirror)
  echo "Making a Debian $release root from $mirror in $root" >&2
  rm -rf "$partial"
  mkdir -p "$(dirname "$root")"
  mmdebstrap --variant=minbase --include=ca-certificates \
    "$release" "$partial" "$mirror"
  chmod 755 "$partial"
  # What Debian's installer writes; the host name must resolve.
  echo "mpi-hello-$release" >"$partial/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tmpi-hello-%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    "$release" >"$partial/etc/hosts"
  mv "$partial" "$root"
}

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

[ -d "$root" ] || make_root
copy_repository

# Inside new mount, PID, IPC and UTS namespaces: the mounts below, and every
# process the command leaves, are gone when it ends.
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare --mount --propagation private --pid --fork --ipc --uts -- bash -c '
  set -eu
  root=$1 copy=$2
  shift 2
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  hostname "$(cat "$root/etc/hostname")"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${CI:+CI="$CI"} LANG=C.UTF-8 \
    /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$copy" "$@"
' in-debian-release "$root" "$copy" "$@"

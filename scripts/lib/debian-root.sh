# shellcheck shell=bash
# Sourced: making a fresh root of a Debian release with mmdebstrap, and
# running a command inside one as on a machine of its own. Needs root.

# debian_mirror: prints the mirror of the first Debian source that this
# machine's apt uses (one-line or deb822 format), so that a root comes from
# the same archive.
debian_mirror() {
  local mirror
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }')
  [ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '$1 == "URIs:" && $2 ~ /\/debian\/?$/ { print $2; exit }')
  echo "${mirror:-http://deb.debian.org/debian}"
}

# make_debian_root RELEASE TARGET: makes the folder TARGET, a minimal root
# of RELEASE, with /etc/hostname and /etc/hosts as Debian's installer writes
# them, for the host name mpi-hello-RELEASE. Installs mmdebstrap first where
# it is missing. Prints its progress on standard error.
make_debian_root() {
  local release=$1 target=$2 mirror partial=$2.partial
  if ! command -v mmdebstrap >/dev/null; then
    "$(dirname "${BASH_SOURCE[0]}")/../install-packages.sh" --release-roots
  fi
  mirror=$(debian_mirror)
  echo "Making a Debian $release root from $mirror in $target" >&2
  rm -rf "$partial"
  mkdir -p "$(dirname "$target")"
  mmdebstrap --variant=minbase --include=ca-certificates \
    "$release" "$partial" "$mirror"
  chmod 755 "$partial"
  # The host name must resolve, as the installer makes sure it does.
  echo "mpi-hello-$release" >"$partial/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tmpi-hello-%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    "$release" >"$partial/etc/hosts"
  mv "$partial" "$target"
}

# run_in_debian_root ROOT DIR COMMAND [ARG...]: runs COMMAND in DIR of ROOT,
# a root that make_debian_root made, as on a machine of its own: / is a
# mount point, /run, /tmp and /dev/shm are fresh tmpfs, the host name is
# the root's own, and it runs in namespaces of its own (mounts, PIDs, IPC,
# host name), so that everything it starts ends with it. Its environment is
# a login's (HOME, PATH, LANG), with TERM and CI passed on.
run_in_debian_root() {
  local root=$1 dir=$2
  shift 2
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare --mount --propagation private --pid --fork --ipc --uts -- bash -c '
    set -eu
    root=$1 dir=$2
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
      /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$dir" "$@"
  ' run-in-debian-root "$root" "$dir" "$@"
}

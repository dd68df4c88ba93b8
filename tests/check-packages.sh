#!/usr/bin/env bash
# check-packages.sh OPENMPI_DEB MPICH_DEB
# The Debian packages of both MPIs, as an administrator installs them: with
# apt-get, in a fresh root of this machine's Debian release that has no build
# tools. From PATH there, the check must pass under each MPI, --help and the
# manual pages must work, switching the mpi-hello alternative must switch the
# MPI, and removing a package must leave no dangling alternative while the
# other still works. lintian must report no errors. Needs root and Debian's
# archive; ends itself after PACKAGES_TIME_LIMIT seconds (1200 unless set),
# and leaves nothing behind. Exits 0 when everything held.
set -eu

# What the test reads and leaves: the pristine root of this release is made
# once and kept; the root that the packages go into is a copy of it, removed
# at the end.
RELEASES_DIR=build/releases
MANUAL_PAGES=(mpi-hello mpi-hello-check)

FAILURES=0

# fail MESSAGE: counts a failed check and says what failed.
fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# pass MESSAGE: says what held.
pass() { echo "ok: $*"; }

# in_root COMMAND...: runs COMMAND in the test's root (ROOT), in /root, with
# its output as it comes.
in_root() { run_in_debian_root "$ROOT" /root "$@"; }

# in_root_output COMMAND...: runs COMMAND in the root; sets OUT and ERR to
# its standard output and error, and STATUS to its exit status.
in_root_output() {
  STATUS=0
  in_root "$@" >"$WORK/out" 2>"$WORK/err" || STATUS=$?
  OUT=$(<"$WORK/out") ERR=$(<"$WORK/err")
}

# prepare_root DEB...: reads the release from /etc/os-release; makes the
# pristine root of it where it is missing, copies it to ROOT and puts the
# packages in ROOT/root. Sets ROOT, RELEASE, WORK.
prepare_root() {
  RELEASE=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local pristine="$RELEASES_DIR/$RELEASE-minbase"
  [ -d "$pristine" ] || make_debian_root "$RELEASE" "$pristine"
  WORK=$(mktemp -d "$PWD/build/packages-check.XXXXXX")
  ROOT="$WORK/root"
  cp -a "$pristine" "$ROOT"
  cp "$@" "$ROOT/root/"
}

# cleanup: removes the root and the test's files (its mounts and processes
# went with its namespaces).
cleanup() {
  [ -z "${WORK:-}" ] || rm -rf "$WORK"
}

# install_in_root PACKAGE...: apt-get install, without recommended packages,
# as on a compute host; fails the test where it cannot.
install_in_root() {
  in_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "$@" >"$WORK/apt.log" 2>&1 || {
    tail -n 20 "$WORK/apt.log" >&2
    fail "apt-get install $* failed in the Debian $RELEASE root"
    return 1
  }
}

# check_lintian DEB...: lintian must report no error; prints what else it says.
check_lintian() {
  local deb
  for deb in "$@"; do
    if lintian --fail-on error --pedantic --display-info "$deb" >"$WORK/lintian" 2>&1; then
      pass "lintian reports no error for ${deb##*/}"
    else
      fail "lintian reports errors for ${deb##*/}"
    fi
    grep -E '^[EWIP]: ' "$WORK/lintian" | sed 's/^/  lintian: /' || true
  done
}

# check_no_build_tools: the root must have no compiler or CMake, so that what
# runs there needs only what the packages depend on.
check_no_build_tools() {
  in_root_output sh -c 'command -v cc c++ mpicc mpicxx cmake || true'
  if [ -z "$OUT" ]; then
    pass "the root has no build tools"
  else
    fail "the root has build tools: $OUT"
  fi
}

# check_passes MPI_NAME NPROCS: 'mpi-hello-check -n NPROCS', from PATH, must
# pass under the MPI named MPI_NAME (as the check names it, from its
# launcher and the program's library).
check_passes() {
  local name=$1 nprocs=$2
  in_root_output mpi-hello-check -n "$nprocs"
  if [ "$STATUS" -eq 0 ] && grep -q '^verdict: PASS' <<<"$OUT" &&
    grep -q "(${name}), launcher /usr/bin/mpiexec\.[a-z]* (${name} " <<<"$ERR"; then
    pass "mpi-hello-check -n $nprocs passes under $name"
  else
    fail "mpi-hello-check -n $nprocs, under $name, exited $STATUS and said:"$'\n'"$ERR"$'\n'"$OUT"
  fi
}

# check_help: --help works from PATH.
check_help() {
  in_root_output mpi-hello-check --help
  if [ "$STATUS" -eq 0 ] && grep -q '^usage: mpi-hello-check' <<<"$OUT"; then
    pass "mpi-hello-check --help"
  else
    fail "mpi-hello-check --help exited $STATUS and said: $OUT $ERR"
  fi
}

# check_examples SUFFIX: the SUFFIX package's examples are where the README
# says, the job scripts read by bash; and --version names the launcher.
check_examples() {
  local folder="/usr/share/doc/mpi-hello-$1/examples"
  in_root_output sh -c "cd $folder && ls && bash -n mpi-hello-check.sbatch && bash -n mpi-hello.sbatch && mpi-hello-check --version"
  if [ "$STATUS" -eq 0 ] && grep -qx 'mpi-hello-check.timer' <<<"$OUT" &&
    grep -q '^mpi-hello-check [0-9.]*, built with the launcher /usr/bin/mpiexec' <<<"$OUT"; then
    pass "the examples are in $folder, and --version names the launcher"
  else
    fail "the examples in $folder, or --version: exit $STATUS, $OUT $ERR"
  fi
}

# check_manual_pages SUFFIX: man finds each page through its alternative,
# which points at the SUFFIX package's page, and renders it without a warning.
check_manual_pages() {
  local suffix=$1 page
  for page in "${MANUAL_PAGES[@]}"; do
    in_root_output sh -c "readlink -f \"\$(man -w $page)\" && MANWIDTH=80 man --warnings $page"
    if [ "$STATUS" -eq 0 ] && [ -z "$ERR" ] &&
      [ "$(head -n 1 <<<"$OUT")" = "/usr/share/man/man1/$page.$suffix.1.gz" ] &&
      grep -q "^NAME" <<<"$OUT" && grep -qE "^ *$page +- " <<<"$OUT"; then
      pass "man $page renders the $suffix page"
    else
      fail "man $page exited $STATUS and said: $ERR $(head -n 3 <<<"$OUT")"
    fi
  done
}

# alternative_links: the links that the mpi-hello alternative makes.
ALTERNATIVE_LINKS=(/usr/bin/mpi-hello /usr/bin/mpi-hello-check
  /usr/share/man/man1/mpi-hello.1.gz /usr/share/man/man1/mpi-hello-check.1.gz)

# check_alternative SUFFIX: every link of the alternative resolves to the
# SUFFIX package's file, and it lists no other MPI's build than those given
# in INSTALLED_SUFFIXES.
check_alternative() {
  local suffix=$1 link target
  for link in "${ALTERNATIVE_LINKS[@]}"; do
    in_root_output readlink -e "$link"
    target=$OUT
    case "$target" in
    *".$suffix"*) ;;
    *) fail "$link resolves to '$target' (exit $STATUS), not to the $suffix build" && return ;;
    esac
  done
  in_root_output update-alternatives --list mpi-hello
  if [ "$(sort <<<"$OUT" | tr '\n' ' ')" = "$(printf '/usr/bin/mpi-hello.%s\n' "${INSTALLED_SUFFIXES[@]}" | sort | tr '\n' ' ')" ]; then
    pass "mpi-hello and its slaves point at the $suffix build; the alternatives are ${INSTALLED_SUFFIXES[*]}"
  else
    fail "update-alternatives --list mpi-hello gives '$OUT', not the builds of ${INSTALLED_SUFFIXES[*]}"
  fi
}

# check_no_alternative: after the last package goes, neither the links nor
# the alternative are left.
check_no_alternative() {
  # shellcheck disable=SC2016 # expanded in the root
  in_root_output sh -c 'for link in "$@" /etc/alternatives/mpi-hello /etc/alternatives/mpi-hello-check /var/lib/dpkg/alternatives/mpi-hello; do
      if [ -e "$link" ] || [ -L "$link" ]; then echo "$link"; fi
    done' sh "${ALTERNATIVE_LINKS[@]}"
  if [ -z "$OUT" ]; then
    pass "nothing of the alternative is left once both packages are gone"
  else
    fail "left behind: $OUT"
  fi
}

# deb_of MPI DEB...: prints the name of MPI's package among DEB.
deb_of() {
  local mpi=$1 deb
  shift
  for deb in "$@"; do
    case "${deb##*/}" in
    "mpi-hello-${mpi}_"*) echo "./${deb##*/}" && return ;;
    esac
  done
  echo "error: no package of $mpi among: $*" >&2
  return 1
}

main() {
  [ $# -eq 2 ] || { echo "usage: $0 OPENMPI_DEB MPICH_DEB" >&2 && exit 2; }
  local debs=()
  debs=("$(readlink -f "$1")" "$(readlink -f "$2")")
  set -- "${debs[@]}"
  cd "$(dirname "$0")/.."
  . scripts/lib/debian-root.sh
  local openmpi mpich
  openmpi=$(deb_of openmpi "$@")
  mpich=$(deb_of mpich "$@")
  trap cleanup EXIT
  trap 'exit 1' INT TERM
  prepare_root "$@"
  echo "Installing the packages in a fresh Debian $RELEASE root"

  check_lintian "$@"

  in_root apt-get update -q >"$WORK/apt.log" 2>&1 || fail "apt-get update failed in the root"
  # One MPI, as a cluster's administrator installs it.
  install_in_root "$openmpi" man-db
  check_no_build_tools
  INSTALLED_SUFFIXES=(openmpi)
  check_alternative openmpi
  check_passes "Open MPI" 4
  check_help
  check_examples openmpi
  check_manual_pages openmpi

  # The other beside it, on a machine whose launcher (mpirun) an
  # administrator has set to MPICH: the new alternative follows it.
  install_in_root mpich
  in_root update-alternatives --quiet --set mpirun /usr/bin/mpirun.mpich
  install_in_root "$mpich"
  INSTALLED_SUFFIXES=(openmpi mpich)
  check_alternative mpich
  check_passes MPICH 2

  # Switched by hand, the alternative switches the MPI.
  in_root update-alternatives --quiet --set mpi-hello /usr/bin/mpi-hello.openmpi
  check_alternative openmpi
  check_passes "Open MPI" 2
  check_manual_pages openmpi

  # Removing the package it points at leaves the other's, working.
  in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q mpi-hello-openmpi >"$WORK/apt.log" 2>&1 ||
    fail "apt-get remove mpi-hello-openmpi failed"
  INSTALLED_SUFFIXES=(mpich)
  check_alternative mpich
  check_passes MPICH 2
  check_manual_pages mpich

  in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q mpi-hello-mpich >"$WORK/apt.log" 2>&1 ||
    fail "apt-get purge mpi-hello-mpich failed"
  check_no_alternative

  if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) of the packages failed on Debian $RELEASE" >&2
    exit 1
  fi
  echo "The packages install, switch and go cleanly on Debian $RELEASE"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  # Under its own time limit, once.
  if [ -z "${PACKAGES_CHECK_TIMED:-}" ]; then
    PACKAGES_CHECK_TIMED=1 exec timeout --kill-after=30 "${PACKAGES_TIME_LIMIT:-1200}" "$0" "$@"
  fi
  main "$@"
fi

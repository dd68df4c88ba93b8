# shellcheck shell=bash
# Sourced by the run script and the tests: what a given MPI launcher needs to
# be told before it will start a group on this machine.

# Prints "openmpi" or "mpich" for the launcher given as arguments.
launcher_flavour() {
  local version
  version=$("$@" --version 2>&1) || true
  case "$version" in
  *"Open MPI"* | *OpenRTE*) echo openmpi ;;
  *HYDRA*) echo mpich ;;
  *)
    echo "error: '$*' is neither Open MPI's nor MPICH's launcher" >&2
    return 1
    ;;
  esac
}

# Physical cores, which is what Open MPI counts as slots on a host by default.
physical_cores() {
  local cores
  cores=$(lscpu -p=Core,Socket 2>/dev/null | grep -v '^#' | sort -u | wc -l) || cores=0
  [ "$cores" -gt 0 ] || cores=$(nproc)
  echo "$cores"
}

# Sets LAUNCHER_RULE_FLAGS to the flags a group of NPROCS needs under FLAVOUR:
# Open MPI refuses root without --allow-run-as-root and more processes than
# cores without --oversubscribe; MPICH has neither rule.
launcher_rule_flags() {
  local flavour=$1 nprocs=$2
  LAUNCHER_RULE_FLAGS=()
  [ "$flavour" = openmpi ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    LAUNCHER_RULE_FLAGS+=(--allow-run-as-root)
  fi
  if [ "$nprocs" -gt "$(physical_cores)" ]; then
    LAUNCHER_RULE_FLAGS+=(--oversubscribe)
  fi
}

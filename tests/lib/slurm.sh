# shellcheck shell=bash disable=SC2016,SC2034 # globals for the tests; clean-up code run later, and code for another shell
# Sourced by the tests after group.sh and hosts.sh: makes a real Slurm
# cluster over test hosts (two, or more for a test's own cluster) and
# removes it again however the test ends.
#
# munged runs on this machine, as its own user, with the package's key and a
# socket of the test's own; slurmctld runs on the first host and a slurmd on
# each, all from a configuration written into the test's own folder, with
# their own ports. Each slurmd gets its own folder for PMIx's per-step
# folders (mounted privately over one base), since nodes sharing /tmp would
# collide there.

SLURM_PROGRAMS=(munged slurmctld slurmd srun sbatch sinfo)

require_slurm() {
  local program
  for program in "${SLURM_PROGRAMS[@]}"; do
    command -v "$program" >/dev/null ||
      cannot_run "$program is missing; install slurm-wlm and munge (./test.sh does)"
  done
}

# The cluster that a setup test makes once for the Slurm tests (see
# tests/fixture.sh), on hosts of its own; SLURM_FIXTURE names the file that
# describes it.
SLURM_VARIABLES=("${SHARED_HOSTS_VARIABLES[@]}" SLURM_DIR SLURM_CONF MUNGE_SOCKET)
use_slurm_cluster() {
  use_fixture_hosts "${SLURM_FIXTURE:?}" "the Slurm cluster and its hosts" require_slurm
}

# slurm_cluster_up [NODES]: a cluster of NODES test hosts (2), a slurmd on
# each.
slurm_cluster_up() {
  hosts_up "${1:-2}" # first, so that a machine without root skips for that reason
  require_slurm
  # A short path: munge and PMIx put Unix sockets below it.
  SLURM_DIR=$(mktemp -d /tmp/mh-slurm.XXXXXX)
  at_exit 'rm -rf "$SLURM_DIR"'
  chmod 755 "$SLURM_DIR"
  start_munged
  write_slurm_config
  export SLURM_CONF="$SLURM_DIR/slurm.conf"

  "${ON_FIRST_HOST[@]}" slurmctld -D -f "$SLURM_CONF" >"$SLURM_DIR/slurmctld.out" 2>&1 &
  at_exit "stop_process $!"
  local node
  for node in "${HOST_NAMES[@]}"; do
    mkdir -p "$SLURM_DIR/$node/pmix"
    "$ENTER_HOST" --exec "$node" sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
      sh "$SLURM_DIR/$node/pmix" "$SLURM_DIR/pmix" \
      slurmd -D -f "$SLURM_CONF" -N "$node" >"$SLURM_DIR/$node/slurmd.out" 2>&1 &
    at_exit "stop_process $!"
  done
  wait_for_idle_nodes
}

start_munged() {
  local dir="$SLURM_DIR/munge"
  mkdir -m 755 "$dir" # munged wants its socket reachable by all
  chown munge: "$dir"
  MUNGE_SOCKET="$dir/socket"
  setpriv --reuid=munge --regid=munge --init-groups munged --foreground --socket="$MUNGE_SOCKET" \
    --key-file=/etc/munge/munge.key --pid-file="$dir/pid" \
    --log-file="$dir/log" --seed-file="$dir/seed" >"$dir/out" 2>&1 &
  at_exit "stop_process $!"
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    [ -S "$MUNGE_SOCKET" ] && return 0
    sleep 0.1
  done
  echo "FAIL: munged did not start: $(cat "$dir/out" "$dir/log" 2>/dev/null)" >&2
  exit 1
}

write_slurm_config() {
  mkdir "$SLURM_DIR/state" "$SLURM_DIR/pmix"
  local node i
  for node in "${HOST_NAMES[@]}"; do
    mkdir -p "$SLURM_DIR/$node/spool"
  done
  {
    echo "ClusterName=${HOST_NAMES[0]%-h1}"
    echo "SlurmctldHost=${HOST_NAMES[0]}(${HOST_ADDRESSES[0]})"
    echo "SlurmctldPort=26817"
    echo "SlurmdPort=26818"
    echo "SlurmUser=root"
    echo "SlurmdUser=root"
    echo "AuthType=auth/munge"
    echo "CredType=cred/munge"
    echo "AuthInfo=socket=$MUNGE_SOCKET"
    echo "StateSaveLocation=$SLURM_DIR/state"
    echo "SlurmdSpoolDir=$SLURM_DIR/%n/spool"
    echo "SlurmctldPidFile=$SLURM_DIR/slurmctld.pid"
    echo "SlurmdPidFile=$SLURM_DIR/%n/slurmd.pid"
    echo "SlurmctldLogFile=$SLURM_DIR/slurmctld.log"
    echo "SlurmdLogFile=$SLURM_DIR/%n/slurmd.log"
    echo "ProctrackType=proctrack/linuxproc"
    echo "TaskPlugin=task/none"
    echo "SelectType=select/cons_tres"
    echo "SelectTypeParameters=CR_CPU"
    echo "JobAcctGatherType=jobacct_gather/none"
    echo "AccountingStorageType=accounting_storage/none"
    echo "MpiDefault=none"
    echo "MailProg=/bin/true"
    echo "ReturnToService=2"
    echo "SlurmdParameters=config_overrides"
    for i in "${!HOST_NAMES[@]}"; do
      echo "NodeName=${HOST_NAMES[i]} NodeAddr=${HOST_ADDRESSES[i]} CPUs=2 State=UNKNOWN"
    done
    local IFS=,
    echo "PartitionName=hosts Nodes=${HOST_NAMES[*]} Default=YES MaxTime=10 State=UP"
  } >"$SLURM_DIR/slurm.conf"
  echo "PMIxCliTmpDirBase=$SLURM_DIR/pmix" >"$SLURM_DIR/mpi.conf"
}

wait_for_idle_nodes() {
  local tries states=""
  for ((tries = 0; tries < 60; tries++)); do
    states=$("${ON_FIRST_HOST[@]}" sinfo -h -N -o '%N %T' 2>&1 || true)
    if [ "$(grep -c ' idle$' <<<"$states")" -eq "${#HOST_NAMES[@]}" ]; then
      return 0
    fi
    sleep 0.5
  done
  echo "FAIL: the Slurm nodes did not come up; sinfo says: $states" >&2
  tail -n 20 "$SLURM_DIR"/slurmctld.log "$SLURM_DIR"/*/slurmd.log "$SLURM_DIR"/*.out "$SLURM_DIR"/*/*.out >&2 2>/dev/null || true
  exit 1
}

# launch_srun OUTDIR SRUN_ARG...: starts a step with srun on the cluster, with
# this build's MPI plug-in, a bounded time, and every task's output in its own
# files; sets LAUNCH_STATUS and LAUNCH_SECONDS, as launch_group does. Quiet:
# a step may wait a moment for the nodes that the step before has just left,
# and srun would say so on standard error.
launch_srun() {
  local outdir=$1
  shift
  # Each task's streams in ranks/rank.<task>.std{out,err}, as
  # rank_output_file finds them.
  mkdir -p "$outdir/ranks"
  run_launcher "$outdir" "${ON_FIRST_HOST[@]}" \
    srun --quiet --mpi="$SRUN_MPI_PLUGIN" --time=2 \
    --output="$outdir/ranks/rank.%t.stdout" --error="$outdir/ranks/rank.%t.stderr" "$@"
}

# init_race_in FILE...: whether one of the files shows the MPI library's own
# race in MPI_Init, which crashes a rank whatever the program does.
init_race_in() { ask_launcher init-race "$@"; }

# past_init_race LAUNCH OUTDIR ARG...: runs LAUNCH OUTDIR ARG... (launch_srun,
# or another that leaves its output in OUTDIR and sets LAUNCH_STATUS), and
# where a rank crashed in the MPI library's race in MPI_Init, once more, as
# the check does: that race says nothing of the program or the hosts. The
# first run is kept beside the second, in OUTDIR.init-race.
past_init_race() {
  local launch=$1 outdir=$2
  shift
  "$launch" "$@"
  if [ "$LAUNCH_STATUS" -ne 0 ] && init_race_in "$outdir"/*; then
    echo "note: $LAUNCHER_INIT_RACE_WORDS; running it once more" >&2
    mv "$outdir" "$outdir.init-race"
    "$launch" "$@"
  fi
}

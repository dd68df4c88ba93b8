# shellcheck shell=bash disable=SC2034,SC2154 # globals for the tests; tests_lib_dir from group.sh
# Sourced by the tests after group.sh: makes test hosts on this machine and
# starts groups across them.
#
# Each host is a network namespace with its own address in 192.0.2.0/24
# (TEST-NET-1, never routed) and its own name; the hosts are joined by a bridge
# in a namespace of its own (a bridge in the machine's own namespace passes no
# traffic here). Names are unique to the run, and the clean-up removes the
# namespaces, and kills whatever still runs in them, however the test ends.

HOSTS_SUBNET=192.0.2.0/24
ENTER_HOST="$tests_lib_dir/enter-host"
HOST_NAMES=()
HOST_ADDRESSES=()

# Makes no hosts where namespaces cannot be made.
require_namespaces() {
  local why=""
  if [ "$(id -u)" -ne 0 ]; then
    why="making network namespaces needs root (CAP_NET_ADMIN)"
  elif ! command -v ip >/dev/null || ! command -v nsenter >/dev/null; then
    why="ip (iproute2) and nsenter (util-linux) are needed"
  elif ! ip netns add "$1" 2>/dev/null; then
    why="'ip netns add' failed on this machine"
  else
    ip netns del "$1"
    return 0
  fi
  cannot_run "cannot make test hosts: $why"
}

# hosts_up COUNT: makes COUNT hosts, HOST_NAMES[0..] at HOST_ADDRESSES[0..];
# ON_FIRST_HOST is the command that runs a command on the first. (Called
# directly, not through a function, so that a process started with it in the
# background is the one that $! names.)
hosts_up() {
  local count=$1 run i
  run=mh$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  require_namespaces "$run-probe"
  local bridge_ns="$run-net"
  at_exit "remove_namespace $bridge_ns"
  ip netns add "$bridge_ns"
  ip -n "$bridge_ns" link add br0 type bridge
  ip -n "$bridge_ns" link set br0 up

  export TEST_HOSTS_FILE="$SCRATCH/hosts"
  echo "127.0.0.1 localhost" >"$TEST_HOSTS_FILE"
  for ((i = 1; i <= count; i++)); do
    local host="$run-h$i" address="192.0.2.$((10 + i))"
    at_exit "remove_namespace $host"
    ip netns add "$host"
    ip -n "$bridge_ns" link add "port$i" type veth peer name eth0 netns "$host"
    ip -n "$bridge_ns" link set "port$i" master br0 up
    ip -n "$host" link set lo up
    ip -n "$host" addr add "$address/24" dev eth0
    ip -n "$host" link set eth0 up
    echo "$address $host" >>"$TEST_HOSTS_FILE"
    HOST_NAMES+=("$host")
    HOST_ADDRESSES+=("$address")
  done
  chmod 644 "$TEST_HOSTS_FILE"
  ON_FIRST_HOST=("$ENTER_HOST" --exec "${HOST_NAMES[0]}")
}

# Kills what still runs in a namespace, then removes it.
remove_namespace() {
  [ -e "/run/netns/$1" ] || return 0
  local pids
  pids=$(ip netns pids "$1")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
  ip netns del "$1"
}

# expect_placement OUTDIR NPROCS: a run of the report-host peer placed rank r
# on host r mod 2.
expect_placement() {
  local outdir=$1 nprocs=$2 rank
  expect_status 0 "$outdir"
  for ((rank = 0; rank < nprocs; rank++)); do
    expect_rank_output "$outdir" "$rank" stdout \
      "rank $rank of $nprocs on ${HOST_NAMES[rank % 2]}"$'\n'
  done
}

# processes_on_host HOST: prints what still runs there, one process a line.
processes_on_host() {
  local pid
  for pid in $(ip netns pids "$1" 2>/dev/null); do
    ps -o pid=,args= -p "$pid" || true
  done
}

# expect_hosts_idle: nothing of the group may be left running on any host
# once the launcher has ended (a few seconds allowed for processes to exit).
expect_hosts_idle() {
  local host left tries
  for ((tries = 0; tries < 10; tries++)); do
    left=""
    for host in "${HOST_NAMES[@]}"; do
      left+=$(processes_on_host "$host")
    done
    [ -n "$left" ] || return 0
    sleep 0.5
  done
  fail "still running on the hosts after the launcher ended: $left"
}

# choose_transports: how the ranks of a group over the test hosts pass their
# messages, whichever launcher starts them.
# Open MPI: over TCP on the test subnet, with only the self and tcp transports
# of its ob1 layer (not UCX).
# MPICH: its default. It carries messages over UCX, which sees that the test
# hosts share one kernel and passes them through shared memory. Restricting
# UCX to self,tcp would send them over the network, but with Debian 12's
# MPICH 4.0.2 and UCX 1.13 a group of 4 then hangs in MPI_Finalize in about
# one run in seven (one rank waits in UCX for peers that already wait in the
# launcher's barrier), so the tests do not do that.
choose_transports() {
  if [ "$FLAVOUR" = openmpi ]; then
    export OMPI_MCA_pml=ob1 OMPI_MCA_btl=self,tcp
    export OMPI_MCA_btl_tcp_if_include="$HOSTS_SUBNET"
  fi
}

# across_hosts: makes launch_group start the launcher on the first host and
# place the ranks on the hosts in turn, rank r on host r mod COUNT, with the
# launcher's own connections on the test network and the transports of
# choose_transports. Sets HOSTS_FLAGS, to be given to launch_group as
# launcher flags. The two launchers are told this differently:
#   Open MPI: a hostfile with slots, mapping by node, ssh replaced by
#     plm_rsh_agent, and its daemons' own connections on the subnet;
#   MPICH (hydra): a hostfile of names, one slot each, which hydra fills in
#     turn, ssh replaced by -launcher-exec, and hydra's own connections on
#     eth0.
across_hosts() {
  local hostfile="$SCRATCH/hostfile"
  LAUNCH_VIA=("${ON_FIRST_HOST[@]}")
  choose_transports
  case "$FLAVOUR" in
  openmpi)
    printf '%s slots=2\n' "${HOST_NAMES[@]}" >"$hostfile"
    HOSTS_FLAGS=(--hostfile "$hostfile" --map-by node
      --mca plm_rsh_agent "$ENTER_HOST"
      --mca oob_tcp_if_include "$HOSTS_SUBNET")
    ;;
  mpich)
    printf '%s\n' "${HOST_NAMES[@]}" >"$hostfile"
    HOSTS_FLAGS=(-f "$hostfile" -launcher ssh -launcher-exec "$ENTER_HOST"
      -iface eth0)
    ;;
  esac
}

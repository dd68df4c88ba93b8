# shellcheck shell=bash disable=SC2034,SC2154 # globals for the tests; tests_lib_dir from group.sh
# Sourced by the tests after group.sh: makes test hosts on this machine and
# starts groups across them.
#
# Each host is a network namespace with its own address in 192.0.2.0/24
# (TEST-NET-1, never routed) and its own name; the hosts are joined by a bridge
# in a namespace of its own (a bridge in the machine's own namespace passes no
# traffic here). Like separate machines, each host also has its own IPC
# namespace and its own /dev/shm (a tmpfs), kept in HOSTS_STATE/<host>, so
# that the MPI libraries cannot pass messages between hosts through shared
# memory. Names are unique to the run, and the clean-up removes the
# namespaces and mounts, and kills whatever still runs in them, however the
# test ends.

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
  # Host i is 192.0.2.(10 + i), within the test network's /24.
  if [ "$count" -gt 244 ]; then
    echo "error: at most 244 test hosts fit the test network (192.0.2.11 to .254), not $count" >&2
    exit 2
  fi
  run=mh$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  require_namespaces "$run-probe"
  # One private mount a run, so that runs side by side leave each other be.
  HOSTS_STATE="/run/mpi-hello-hosts/$run"
  mkdir -p "$HOSTS_STATE"
  at_exit remove_hosts_state
  mount --bind "$HOSTS_STATE" "$HOSTS_STATE"
  mount --make-private "$HOSTS_STATE"
  local bridge_ns="$run-net"
  at_exit "remove_namespace $bridge_ns"
  ip netns add "$bridge_ns"
  ip -n "$bridge_ns" link add br0 type bridge
  ip -n "$bridge_ns" link set br0 up

  export TEST_HOSTS_FILE="$HOSTS_STATE/hosts"
  echo "127.0.0.1 localhost" >"$TEST_HOSTS_FILE"
  for ((i = 1; i <= count; i++)); do
    local host="$run-h$i" address="192.0.2.$((10 + i))"
    at_exit "remove_namespace $host"
    ip netns add "$host"
    add_host_ipc "$host"
    { od -An -N16 -tx1 /dev/urandom | tr -d ' \n' && echo; } >"$HOSTS_STATE/$host/machine-id"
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
  set_first_host
}

# Sets ON_FIRST_HOST, the command that runs a command on the first host.
set_first_host() { ON_FIRST_HOST=("$ENTER_HOST" --exec "${HOST_NAMES[0]}"); }

# use_fixture_hosts FILE WHAT [REQUIREMENT...]: takes up the hosts that a
# setup test made (see tests/fixture.sh), described in FILE. A machine that
# cannot make them, by require_namespaces and each REQUIREMENT (a function),
# skips, as the setup test did.
SHARED_HOSTS_VARIABLES=(HOST_NAMES HOST_ADDRESSES HOSTS_STATE TEST_HOSTS_FILE)
use_fixture_hosts() {
  local file=$1 what=$2 requirement
  shift 2
  require_namespaces "mh$$-probe"
  for requirement in "$@"; do
    "$requirement"
  done
  use_fixture "$file" "$what"
  set_first_host
}

# Two idle hosts, made once for the tests that only launch groups on them;
# HOSTS_FIXTURE names the file that describes them.
use_shared_hosts() { use_fixture_hosts "${HOSTS_FIXTURE:?}" "the shared test hosts"; }

# add_host_ipc HOST: a persistent IPC namespace and a /dev/shm of the host's
# own, which enter-host enters with its network namespace, kept in the run's
# own folder of HOSTS_STATE, a private mount (as binding a namespace to a
# file needs). Where the MPI would hang leaving a group whose hosts talk over
# TCP, the hosts share the machine's IPC namespace and /dev/shm instead, and
# its messages between them go through shared memory.
add_host_ipc() {
  local dir="$HOSTS_STATE/$1"
  mkdir -p "$dir"
  if [ "$LAUNCHER_HANGS_LEAVING_OVER_TCP" = 1 ] && [ "${HOSTS_SEPARATE_IPC:-0}" != 1 ]; then
    return 0
  fi
  mkdir "$dir/shm"
  touch "$dir/ipc"
  unshare --ipc="$dir/ipc" true
  mount -t tmpfs -o mode=1777,size=256m "mpi-hello-$1" "$dir/shm"
}

# limit_sending HOST RATE [BURST]: holds what HOST sends on its eth0 to RATE
# (tc's units, such as 1mbit), with a token bucket of BURST (16kbit; a fast
# rate needs a larger one, such as 1mbit, to be reached).
limit_sending() {
  ip netns exec "$1" tc qdisc replace dev eth0 root tbf rate "$2" burst "${3:-16kbit}" latency 500ms
}

# host_firewall HOST INPUT_RULE [OUTPUT_RULE]: a firewall on HOST (nftables)
# that applies the rule to every packet into it (and the other to every
# packet out of it), but its loopback's, as a host's firewall lets them. It
# goes with the host's network namespace.
host_firewall() {
  local output=""
  [ -z "${3:-}" ] || output="chain output { type filter hook output priority 0; oif lo accept; $3; }"
  ip netns exec "$1" nft -f - <<EOF
table inet mpi-hello-test {
  chain input { type filter hook input priority 0; iif lo accept; $2; }
  $output
}
EOF
}

# hold_cpu HOST QUOTA: what enters HOST runs in a cgroup of its own that
# gives it QUOTA microseconds of a processor in every 100000 (cgroup v1's
# cpu controller, or v2's cpu.max), as a runaway job's slice or a thermal
# limit would; the cgroup goes with the test.
hold_cpu() {
  local cgroup
  if [ -e /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
    cgroup=/sys/fs/cgroup/cpu/$1
    mkdir "$cgroup"
    echo "$2" >"$cgroup/cpu.cfs_quota_us"
  elif grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
    cgroup=/sys/fs/cgroup/$1
    mkdir "$cgroup"
    echo "$2 100000" >"$cgroup/cpu.max"
  else
    cannot_run "no cgroup cpu controller to hold a host's processor back"
  fi
  at_exit "remove_cgroup $cgroup"
  echo "$cgroup" >"$HOSTS_STATE/$1/cgroup"
}

# remove_cgroup CGROUP: kills what runs in it, then removes it.
remove_cgroup() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    xargs -r kill -KILL <"$1/cgroup.procs" 2>/dev/null || true
    rmdir "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "could not remove the cgroup $1" >&2
}

# cut_off HOST: takes HOST's port off the test network's bridge, as a switch
# that died with its ports still lit: its link stays up, and what it sends
# reaches no one. It can still be entered.
cut_off() { ip -n "${1%-h*}-net" link set "port${1##*-h}" nomaster; }

# when_running HOST PROGRAM COMMAND...: in the background, once PROGRAM runs
# on HOST (a process whose command is it), runs COMMAND; ended with the test.
when_running() {
  local host=$1 program=$2
  shift 2
  (
    until for pid in $(ip netns pids "$host"); do
      tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" && echo
    done | grep -q "^[^ ]*/$program "; do
      sleep 0.05
    done
    "$@"
  ) &
  at_exit "kill $! 2>/dev/null || true"
}

# flap_link HOST SECONDS: takes HOST's link down for SECONDS and brings it
# back, as a flapping port does.
flap_link() {
  ip -n "${1%-h*}-net" link set "port${1##*-h}" down
  sleep "$2"
  ip -n "${1%-h*}-net" link set "port${1##*-h}" up
}

# remove_host_firewall HOST: takes host_firewall's rules away.
remove_host_firewall() { ip netns exec "$1" nft delete table inet mpi-hello-test; }

# drop_large_packets HOST BYTES: drops every packet into HOST or out of it
# that is longer than BYTES, as a switch port with a smaller MTU than the
# hosts' does: small messages pass, large ones never arrive. (The test links
# hand TCP segments on in large batches, which are dropped too, as their
# frames would be.)
drop_large_packets() { host_firewall "$1" "meta length > $2 drop" "meta length > $2 drop"; }

# one_segment_a_frame HOST...: each sends TCP one segment a frame, as on a
# wire: a veth passes segments of up to 64 KiB whole, and a frame dropped
# would lose dozens at once, a few times a run, by chance.
one_segment_a_frame() {
  local host
  for host; do
    ip -n "$host" link set eth0 gso_max_segs 1
  done
}

# drop_some_packets HOST PERCENT: drops, at random, PERCENT of the packets
# into HOST, as a bad cable or port does, from hosts that send one segment
# a frame.
drop_some_packets() {
  one_segment_a_frame "${HOST_NAMES[@]}"
  host_firewall "$1" "numgen random mod 100 < $2 drop"
}

# drop_some_sent HOST PERCENT: drops, at random, PERCENT of the frames that
# HOST sends, on their way into the switch (its port's ingress on the
# bridge), as a bad cable or transceiver does: HOST's own TCP sees nothing
# but missing acknowledgements.
drop_some_sent() {
  local port="port${1##*-h}"
  one_segment_a_frame "$1"
  ip netns exec "${1%-h*}-net" nft -f - <<EOF
table netdev mpi-hello-test-$port {
  chain ingress {
    type filter hook ingress device $port priority 0;
    numgen random mod 100 < $2 drop;
  }
}
EOF
}

# drop_new_connections HOST [FROM_ADDRESS]: drops new TCP connections into
# HOST, from FROM_ADDRESS only where given.
drop_new_connections() {
  host_firewall "$1" "${2:+ip saddr $2 }ct state new tcp flags & (syn | ack) == syn drop"
}

# Kills what still runs on a host, then removes its namespaces and mounts.
remove_namespace() {
  local pids
  if [ -e "/run/netns/$1" ]; then
    pids=$(ip netns pids "$1")
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
    fi
    ip netns del "$1"
  fi
  local dir="$HOSTS_STATE/$1"
  if [ -d "$dir" ]; then
    if [ -e "$dir/ipc" ]; then
      umount "$dir/ipc" "$dir/shm"
    fi
    rm -rf "${dir:?}"
  fi
}

# remove_hosts_state: the run's state folder, once its hosts are gone.
remove_hosts_state() {
  rm -f "$HOSTS_STATE/hosts"
  if mountpoint -q "$HOSTS_STATE"; then
    umount "$HOSTS_STATE"
  fi
  rmdir "$HOSTS_STATE" "${HOSTS_STATE%/*}" 2>/dev/null || true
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

# choose_transports: the ranks of a group over the test hosts pass their
# messages over TCP on the test network.
choose_transports() { launcher_environment tcp-transports "$HOSTS_SUBNET"; }

# ranks_over_hosts NPROCS HOST...: sets RANK_HOSTS, the host of each rank of
# a group of NPROCS dealt out to the HOSTs in turn: rank r on host r mod count.
ranks_over_hosts() {
  local nprocs=$1 rank
  shift
  RANK_HOSTS=()
  for ((rank = 0; rank < nprocs; rank++)); do
    RANK_HOSTS+=("${@:rank % $# + 1:1}")
  done
}

# launcher_hosts_flags HOSTFILE AGENT SUBNET IFACE HOST...: sets HOSTS_FLAGS,
# which place rank r on the r-th HOST (one HOST a rank), enter the hosts with
# AGENT instead of ssh, and keep the launcher's own connections on SUBNET
# (interface IFACE); an empty AGENT, SUBNET or IFACE leaves the launcher's
# default. Writes HOSTFILE.
launcher_hosts_flags() { launcher_words HOSTS_FLAGS hosts-flags "$@"; }

# across_hosts NPROCS: makes launch_group start the launcher on the first host
# and place a group of NPROCS on the hosts in turn (ranks_over_hosts),
# entering the other hosts with enter-host, with the launcher's own
# connections on the test network and the transports of choose_transports. Sets HOSTS_FLAGS, to
# be given to launch_group as launcher flags.
across_hosts() {
  LAUNCH_VIA=("${ON_FIRST_HOST[@]}")
  choose_transports
  ranks_over_hosts "$1" "${HOST_NAMES[@]}"
  launcher_hosts_flags "$SCRATCH/hostfile" "$ENTER_HOST" "$HOSTS_SUBNET" eth0 "${RANK_HOSTS[@]}"
}

#!/usr/bin/env bash
# check-drain.sh CASE CHECK
# The installed check acting on a Slurm cluster of four test hosts of its
# own (which share no memory), the third of which drops new connections
# into it, as sinfo and scontrol then show the nodes:
#   into       every port but slurmd's: the example sweep job
#              (examples/mpi-hello-check-sweep.sbatch) over the four drains
#              the third, with the reason, and leaves the others idle, the
#              node the check ran from included; once the fault is cured,
#              --resume over a hostfile of the drained node and a healthy
#              one (a drained node cannot be allocated) brings it back to
#              idle;
#   mpi-ports  the ports the MPI's and PMIx's sockets listen on only (from
#              1024, where Open MPI's begin, but slurmd's): --drain drains
#              it;
#   dry-run    every port but slurmd's: --drain --dry-run prints the
#              command and changes nothing;
#   admin      an admin drained the second node beforehand: over a
#              hostfile of the four (an allocation cannot hold it), --drain
#              --resume drains the third, and leaves the second drained, by
#              the admin, for the admin's reason;
#   launching  the node the check runs from drops them instead, so that
#              every node fails: none is drained, and the check says why.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"
. "$(dirname "$0")/lib/slurm.sh"

case=$1 check=$2
HOSTS_SEPARATE_IPC=1
slurm_cluster_up 4
broken=${HOST_NAMES[2]}
# The check bounds each of its groups; the whole is bounded by the test's
# own limit.
ALLOW_TIME_LIMIT=1

# drop_connections_into HOST [PORTS]: new TCP connections into HOST
# dropped, on PORTS (nftables' set syntax), or on every port but slurmd's,
# which keeps the node in the cluster.
drop_connections_into() {
  local ports=${2:-"!= 26818"}
  host_firewall "$1" "tcp dport $ports ct state new tcp flags & (syn | ack) == syn drop"
}

# sweep_job NAME: the example sweep job over the four nodes, as sbatch
# runs it, the job's check being SCRATCH/check; its output in SCRATCH/NAME.
sweep_job() {
  mkdir "$SCRATCH/$1"
  run_launcher "$SCRATCH/$1" "${ON_FIRST_HOST[@]}" env MPI_HELLO_CHECK="$SCRATCH/check" \
    sbatch --wait --quiet --nodes=4 --chdir="$SCRATCH/$1" --output="$SCRATCH/$1/job.out" \
    "$(dirname "$0")/../examples/mpi-hello-check-sweep.sbatch"
  sed 's/^/  | /' "$SCRATCH/$1/job.out"
  cp "$SCRATCH/$1/job.out" "$SCRATCH/$1/launcher.stdout"
}

# in_allocation NAME OPTION...: the check in an allocation of the four
# nodes, from the first; its output in SCRATCH/NAME.
in_allocation() {
  local name=$1
  shift
  mkdir "$SCRATCH/$name"
  run_launcher "$SCRATCH/$name" "${ON_FIRST_HOST[@]}" salloc --quiet --nodes=4 --time=5 \
    "$check" --timeout 10 "$@"
  sed 's/^/  | /' "$SCRATCH/$name/launcher.stdout"
}

# over_hosts NAME HOST... -- OPTION...: the check over a hostfile of the
# hosts, entered with the suite's stand-in for ssh, from the first node.
over_hosts() {
  local name=$1
  shift
  mkdir "$SCRATCH/$name"
  while [ "$1" != -- ]; do
    echo "$1"
    shift
  done >"$SCRATCH/$name.hosts"
  shift
  run_launcher "$SCRATCH/$name" env TMPDIR="$SCRATCH" "${ON_FIRST_HOST[@]}" "$check" \
    --hostfile "$SCRATCH/$name.hosts" --agent "$ENTER_HOST" --iface eth0 --timeout 10 "$@"
  sed 's/^/  | /' "$SCRATCH/$name/launcher.stdout"
}

# node_states: sinfo's state of each node, in order, on one line.
node_states() {
  "${ON_FIRST_HOST[@]}" sinfo -h -N -o '%T' | xargs
}

# nodes_are STATE... : sinfo's state of each node, in order, as the admin
# reads it (sinfo -N), once the allocation's nodes have left "completing"
# and a resumed node has answered slurmctld again (a few seconds); the
# reasons, as sinfo -R gives them, are shown.
nodes_are() {
  local states tries
  for ((tries = 0; tries < 40; tries++)); do
    states=$(node_states)
    [ "$states" != "$*" ] || break
    sleep 0.5
  done
  "${ON_FIRST_HOST[@]}" sinfo -R -o '%50E %N'
  [ "$states" = "$*" ] || fail "the nodes are $states, not $*"
}

# once_more_if_none_drained NAME STEP...: where the run NAME drained no node
# and said why (Slurm 24.11 under Open MPI 5.0, now and then: a retest of
# the faulty node's probe partner with a healthy node hangs, neither rank
# starting, and the check then finds too many or the launching node
# failed, and drains nothing, as it must), and every node is still idle, runs
# STEP... once more in NAME's place. A healthy node drained is never
# forgiven: the nodes' states are checked after either run.
once_more_if_none_drained() {
  local name=$1
  shift
  grep -q "^no node is drained: " "$SCRATCH/$name/launcher.stdout" || return 0
  [ "$(node_states)" = "idle idle idle idle" ] || return 0
  echo "note: $name drained no node, as printed above; the sweep runs once more"
  mv "$SCRATCH/$name" "$SCRATCH/$name.first"
  "$@"
}

# reason_of NODE: its reason, as scontrol shows it.
reason_of() {
  "${ON_FIRST_HOST[@]}" scontrol show node "$1" | sed -n 's/^ *Reason=\(.*\) \[.*/\1/p'
}

# Under srun, PMIx's own connections between the nodes' step daemons may
# fail the groups out of it too, or (Open MPI 5.0) fail the probe before its
# rounds, whose halves then find it.
into_reason='mpi-hello-check: (connections into it (from other hosts )?fail|every group with it fails|it fails with partners who pass without it)'
case "$case" in
into)
  drop_connections_into "$broken"
  # The job's check, with a shorter limit of each group than the job's.
  printf '#!/bin/sh\nexec %q "$@" --timeout 10\n' "$check" >"$SCRATCH/check"
  chmod +x "$SCRATCH/check"
  sweep_job drain
  once_more_if_none_drained drain sweep_job drain
  expect_status 1 "$SCRATCH/drain"
  expect_output_says "$SCRATCH/drain" "^$broken: drained, $into_reason$" "^nodes that did not pass: --exclude=$broken$"
  ls "$SCRATCH"/drain/mpi-hello-check-sweep-*.json >/dev/null || fail "the job kept no record"
  nodes_are idle idle drained idle
  [[ "$(reason_of "$broken")" =~ ^$into_reason$ ]] || fail "scontrol shows the reason '$(reason_of "$broken")'"
  remove_host_firewall "$broken"
  over_hosts resume "${HOST_NAMES[0]}" "$broken" -- --resume
  expect_status 0 "$SCRATCH/resume"
  expect_output_says "$SCRATCH/resume" "^$broken: resumed, it passes now$"
  nodes_are idle idle idle idle
  ;;
dry-run)
  drop_connections_into "$broken"
  in_allocation dry --drain --dry-run
  once_more_if_none_drained dry in_allocation dry --drain --dry-run
  expect_output_says "$SCRATCH/dry" "^$broken: would be drained \(--dry-run\): scontrol update nodename=$broken state=drain 'reason=mpi-hello-check: "
  nodes_are idle idle idle idle
  ;;
mpi-ports)
  drop_connections_into "$broken" "{ 1024-26817, 26819-65535 }"
  in_allocation drain --drain
  once_more_if_none_drained drain in_allocation drain --drain
  expect_output_says "$SCRATCH/drain" "^$broken: drained, mpi-hello-check: "
  nodes_are idle idle drained idle
  ;;
admin)
  admin_reason="admin: memory errors"
  "${ON_FIRST_HOST[@]}" scontrol update nodename="${HOST_NAMES[1]}" state=drain reason="$admin_reason"
  drop_connections_into "$broken"
  over_hosts drain "${HOST_NAMES[@]}" -- --drain --resume
  expect_status 1 "$SCRATCH/drain"
  expect_output_says "$SCRATCH/drain" "^$broken: drained, mpi-hello-check: " \
    "^${HOST_NAMES[1]}: left alone, drained by someone else \($admin_reason\); never resumed by the check$"
  nodes_are idle drained drained idle
  [ "$(reason_of "${HOST_NAMES[1]}")" = "$admin_reason" ] || fail "the admin's reason is now '$(reason_of "${HOST_NAMES[1]}")'"
  ;;
launching)
  # slurmctld's port open too: it runs there.
  drop_connections_into "${HOST_NAMES[0]}" "{ 1024-26816, 26819-65535 }"
  in_allocation drain --drain
  expect_status 1 "$SCRATCH/drain"
  expect_output_says "$SCRATCH/drain" "^no node is drained: " \
    "^    srun, here on ${HOST_NAMES[0]}, heard within [0-9]+ s from its own node only"
  nodes_are idle idle idle idle
  ;;
*)
  echo "usage: check-drain.sh into|mpi-ports|dry-run|admin|launching CHECK" >&2
  exit 2
  ;;
esac
finish

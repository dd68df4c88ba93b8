#!/usr/bin/env bash
# check-tcp.sh PROGRAM
# The greeting crosses the network: a group of two over two test hosts that,
# like separate machines, share no memory, rank 0 on one and rank 1 on the
# other. The MPI library's own report of the transports it picked must show
# TCP from rank 0 to rank 1, and the program's output must be as always.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"

program=$1

# Hosts of its own, which never share memory, also where the shared hosts do
# (see add_host_ipc).
HOSTS_SEPARATE_IPC=1
hosts_up 2
across_hosts 2
# The MPI library reports the transport it picks for each peer.
launcher_words TRANSPORT_REPORT_FLAGS transport-report-flags
launcher_environment transport-report-environment

if [ "$LAUNCHER_HANGS_LEAVING_OVER_TCP" = 1 ]; then
  # Where the group can hang leaving MPI over TCP, the launcher's time limit
  # ends such a run; every line has been printed by then.
  MPIEXEC_TIMEOUT=10
  ALLOW_TIME_LIMIT=1
fi
run="$SCRATCH/run"
launch_group "$run" "${HOSTS_FLAGS[@]}" "${TRANSPORT_REPORT_FLAGS[@]}" -- 2 "$program"
if [ "$LAUNCH_SECONDS" -ge "$MPIEXEC_TIMEOUT" ]; then
  echo "the group hung leaving MPI and the launcher's time limit ended it, a known fault of MPICH 4.0 with UCX 1.13 over TCP"
else
  expect_status 0 "$run"
fi

transport=$(ask_launcher transport-to-peer "$(rank_output_file "$run" 0 stdout)" \
  "$(rank_output_file "$run" 0 stderr)" 1)
case "$transport" in
tcp | tcp/*) echo "rank 0 sent the greeting to rank 1 over $transport" ;;
*) fail "rank 0's messages to rank 1 took '${transport:-no transport the library reported}', not TCP" ;;
esac

expect_bytes "rank 0's own output" \
  <(ask_launcher without-transport-report "$(rank_output_file "$run" 0 stdout)") \
  "There are 2 processes"$'\n'
expect_bytes "rank 1's own output" \
  <(ask_launcher without-transport-report "$(rank_output_file "$run" 1 stdout)") \
  "$GREETING_LINE"
expect_hosts_idle

finish

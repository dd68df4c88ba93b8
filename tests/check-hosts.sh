#!/usr/bin/env bash
# check-hosts.sh PROGRAM REPORT_HOST NPROCS
# A group of NPROCS spread over two test hosts, rank r on host r mod 2, so
# that the greeting from rank 0 to rank 1 crosses the network. First proves
# the placement with a peer that reports each rank's processor name, then
# checks every rank's output of the program as on one machine.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"

program=$1 report_host=$2 nprocs=$3

use_shared_hosts
across_hosts "$nprocs"

launch_group "$SCRATCH/placement" "${HOSTS_FLAGS[@]}" -- "$nprocs" "$report_host"
expect_placement "$SCRATCH/placement" "$nprocs"

launch_group "$SCRATCH/run" "${HOSTS_FLAGS[@]}" -- "$nprocs" "$program"
expect_program_output "$SCRATCH/run" "$nprocs"
expect_hosts_idle

finish

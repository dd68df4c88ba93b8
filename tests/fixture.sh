#!/usr/bin/env bash
# fixture.sh hosts|slurm up|down
# Makes, or removes, what several tests share, so that it is made once a run
# of the suite:
#   hosts  two idle test hosts, for the tests that only launch groups on them;
#   slurm  a Slurm cluster on two hosts of its own.
# "up" first removes whatever an interrupted run left; "down" removes what
# "up" made, by the PIDs and names kept in the fixture's file (HOSTS_FIXTURE,
# SLURM_FIXTURE), and does nothing where there is nothing.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"
. "$(dirname "$0")/lib/slurm.sh"

case "${1-}" in
hosts) file=${HOSTS_FIXTURE:?} variables=("${SHARED_HOSTS_VARIABLES[@]}") ;;
slurm) file=${SLURM_FIXTURE:?} variables=("${SLURM_VARIABLES[@]}") ;;
*)
  echo "usage: fixture.sh hosts|slurm up|down" >&2
  exit 2
  ;;
esac

case "${2-}" in
up)
  if [ -f "$file" ]; then
    echo "removing what an interrupted run left ($file)"
    fixture_remove "$file"
  fi
  fixture_begin
  if [ "$1" = hosts ]; then
    hosts_up 2
  else
    slurm_cluster_up 2
  fi
  fixture_keep "$file" "${variables[@]}"
  echo "up: ${HOST_NAMES[*]}"
  ;;
down) fixture_remove "$file" ;;
*)
  echo "usage: fixture.sh hosts|slurm up|down" >&2
  exit 2
  ;;
esac
finish

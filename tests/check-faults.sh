#!/usr/bin/env bash
# check-faults.sh FAULT PROGRAM BROKEN_RANK
# A group over two test hosts meets a fault and must end with a clear
# non-zero outcome, a report from the launcher, no greeting, and nothing left
# running on any host:
#   link-down      the second host's link is down;
#   no-entry       the launcher's agent cannot enter the second host;
#   member-killed  rank 0 dies after joining while rank 1 waits for it.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"

fault=$1 program=$2 broken_rank=$3

hosts_up 2
across_hosts 2
group=(2 "$program")
case "$fault" in
link-down) ip -n "${HOST_NAMES[1]}" link set eth0 down ;;
no-entry) remove_namespace "${HOST_NAMES[1]}" ;;
member-killed) group=(1 "$broken_rank" : 1 "$program") ;;
*)
  echo "usage: check-faults.sh link-down|no-entry|member-killed PROGRAM BROKEN_RANK" >&2
  exit 2
  ;;
esac

# Open MPI notices a daemon that cannot start or connect back and says so at
# once; MPICH's hydra keeps waiting for it, so there the launcher's own time
# limit ends the run, with its report. Keep that limit short.
if [ "$fault" != member-killed ] && [ "$LAUNCHER_WAITS_FOR_LOST_HOSTS" = 1 ]; then
  MPIEXEC_TIMEOUT=15
  # shellcheck disable=SC2034 # both read by launch_group
  ALLOW_TIME_LIMIT=1
fi

run="$SCRATCH/run"
launch_group "$run" "${HOSTS_FLAGS[@]}" -- "${group[@]}"

if [ "$LAUNCH_STATUS" -eq 0 ]; then
  fail "the launcher reported success"
fi
# The report comes from the launcher, or from a rank that met the fault
# itself: under MPICH a member that dies before the others have finished
# joining fails their MPI_Init, and such a rank reports the error on its own
# standard error and aborts with it (hydra then exits with the low byte of the
# error code, such as 15, and adds nothing).
mapfile -t reports < <(find "$run" -name '*stderr' -size +0 -printf '%P\n' | sort)
if [ "${#reports[@]}" -eq 0 ]; then
  fail "neither the launcher nor a rank reported anything on standard error"
fi
if grep -rq "Hello World" "$run"; then
  fail "the greeting was printed"
fi
expect_hosts_idle

echo "the launcher exited with $LAUNCH_STATUS after ${LAUNCH_SECONDS}s; reports in:" "${reports[@]}"
for report in "${reports[@]}"; do
  echo "== $report"
  head -n 20 "$run/$report"
done
finish

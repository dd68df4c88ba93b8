#!/bin/bash
# A Slurm job that checks the nodes it is given with mpi-hello-check, and
# keeps what the scheduler, the monitoring or a person acts on: the JSON
# record, the JUnit report, and the nodes that did not pass, as a list for
# sbatch --exclude= (empty where every node passed). Submit it with the nodes
# to check, then feed the list to the next job:
#
#   sbatch --nodes=16 mpi-hello-check.sbatch
#   sbatch --exclude="$(cat mpi-hello-check-JOBID.exclude)" your-job.sbatch
#
# The time limit: a healthy check of 16 nodes takes seconds, and each kind of
# fault a few times --timeout (30 s here; see docs/costs.md). Should the
# limit come first, Slurm's SIGTERM ends the check, which ends its launches
# and writes both reports, marked as interrupted (exit 143).
#
# MPI_HELLO_CHECK names the check (default: mpi-hello-check on PATH).
#
#SBATCH --job-name=mpi-hello-check
#SBATCH --nodes=2
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --time=00:10:00
#SBATCH --output=mpi-hello-check-%j.out
set -eu

name="mpi-hello-check-$SLURM_JOB_ID"
status=0
"${MPI_HELLO_CHECK:-mpi-hello-check}" --slurm --timeout 30 \
  --json "$name.json" --junit "$name.xml" || status=$?
# The nodes that did not pass, from the record.
python3 -c 'import json, sys; print(",".join(json.load(open(sys.argv[1]))["failed_hosts"]))' \
  "$name.json" >"$name.exclude" || true
exit "$status"

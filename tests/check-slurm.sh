#!/usr/bin/env bash
# check-slurm.sh srun|one|sbatch PROGRAM REPORT_HOST [NPROCS | JOB_SCRIPT]
# The program under a real Slurm cluster of two test hosts:
#   srun NPROCS     srun over both nodes, tasks dealt out in turn (placement
#                   proven first); every task's output byte for byte, exit 0;
#   one             srun with a single task: the count line arrives, no
#                   greeting, and srun reports the failure;
#   sbatch SCRIPT   the example job script, submitted and waited for; its
#                   output file holds the two lines, in either order.

. "$(dirname "$0")/lib/group.sh"
. "$(dirname "$0")/lib/hosts.sh"
. "$(dirname "$0")/lib/slurm.sh"

mode=$1 program=$2 report_host=$3

# submit_job OUTDIR JOB_SCRIPT: submits the job and waits for it, its output
# in OUTDIR/job.out; sets LAUNCH_STATUS.
submit_job() {
  mkdir "$1"
  run_launcher "$1" "${ON_FIRST_HOST[@]}" \
    env MPI_HELLO="$program" SRUN_MPI="$SRUN_MPI_PLUGIN" \
    sbatch --wait --output="$1/job.out" "$2"
}

use_slurm_cluster
choose_transports

case "$mode" in
srun)
  nprocs=$4
  past_init_race launch_srun "$SCRATCH/placement" --nodes=2 --ntasks="$nprocs" --distribution=cyclic "$report_host"
  expect_placement "$SCRATCH/placement" "$nprocs"
  past_init_race launch_srun "$SCRATCH/run" --nodes=2 --ntasks="$nprocs" --distribution=cyclic "$program"
  expect_program_output "$SCRATCH/run" "$nprocs"
  ;;
one)
  launch_srun "$SCRATCH/run" --ntasks=1 "$program"
  expect_group_of_one "$SCRATCH/run"
  ;;
sbatch)
  job_script=$4
  past_init_race submit_job "$SCRATCH/job" "$job_script"
  expect_status 0 "$SCRATCH/job"
  # Each task's lines reach the job's output whole, but the launcher may show
  # rank 1's before rank 0's, or between them.
  expect_bytes "the job's output, lines sorted" <(sort "$SCRATCH/job/job.out") \
    "$(printf '%s\n' "" "Process 1 has received string \"Hello World\" from process 0." \
      "There are 4 processes" | sort)"$'\n'
  ;;
*)
  echo "usage: check-slurm.sh srun|one|sbatch PROGRAM REPORT_HOST [NPROCS | JOB_SCRIPT]" >&2
  exit 2
  ;;
esac

finish

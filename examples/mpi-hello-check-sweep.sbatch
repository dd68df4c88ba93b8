#!/bin/bash
# A sweep of the idle nodes that drains each one that fails for a fault of
# its own, with a reason the check owns ("mpi-hello-check: connections into
# it fail"), and leaves every other node as it is. Submit it over the nodes
# that are idle now, whole (--exclusive), as root or the SlurmUser, who may
# drain nodes:
#
#   nodes=$(sinfo -h -N -t idle -o %N | sort -u | paste -sd, -)
#   sbatch --nodelist="$nodes" --nodes="$(tr , '\n' <<<"$nodes" | wc -l)" \
#     mpi-hello-check-sweep.sbatch
#
# Or every night, from Slurm's scrontab (scrontab -e), over 16 idle nodes:
#
#   #SCRON --nodes=16 --exclusive --time=10
#   30 3 * * * mpi-hello-check --slurm --drain --timeout 30
#
# --drain-max: where more nodes fail than that (here and by default a tenth
# of the nodes, at least one), none is drained, since a fault on the
# launching side or a switch is likelier than so many bad nodes. Give it the
# most nodes you would believe broken at once.
#
# The time limit: a healthy sweep takes seconds; a node that fails costs a
# few times --timeout, under MPICH each of its links tried alone (see
# docs/costs.md). Should the limit come first, the check drains nothing.
#
# A drained node cannot be allocated again, so it is proven again outside
# Slurm, over ssh, with a node that passed, and resumed where it passes:
#
#   mpi-hello-check -w node07,node01 --resume
#
# MPI_HELLO_CHECK names the check (default: mpi-hello-check on PATH).
#
#SBATCH --job-name=mpi-hello-check-sweep
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --time=00:10:00
#SBATCH --output=mpi-hello-check-sweep-%j.out
set -eu

exec "${MPI_HELLO_CHECK:-mpi-hello-check}" --slurm --drain --timeout 30 \
  --json "mpi-hello-check-sweep-$SLURM_JOB_ID.json"

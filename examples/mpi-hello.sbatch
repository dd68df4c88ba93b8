#!/bin/bash
# A Slurm job that runs mpi-hello as one group of 4 tasks over 2 nodes, the
# tasks dealt out to the nodes in turn, so that rank 0 and rank 1 run on
# different nodes. Submit it with:
#
#   sbatch examples/mpi-hello.sbatch
#
# MPI_HELLO names the program (default: mpi-hello on PATH); SRUN_MPI names the
# srun plug-in of the MPI it was built with: pmix for Open MPI (the default),
# pmi2 for MPICH.
#
#SBATCH --job-name=mpi-hello
#SBATCH --nodes=2
#SBATCH --ntasks=4
#SBATCH --distribution=cyclic
#SBATCH --time=00:02:00
#SBATCH --output=mpi-hello-%j.out
set -eu

srun --mpi="${SRUN_MPI:-pmix}" "${MPI_HELLO:-mpi-hello}"

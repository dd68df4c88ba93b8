"""Slurm's srun, which starts the groups of an allocation under either MPI,
wrapping the launcher of the MPI the program is built with: srun speaks for
itself (its command, its tags), and the wrapped launcher for its MPI
library, whose faults are still its own."""

from __future__ import annotations

import re
from typing import Any

from .base import Command, Launcher, hosts_file
from .dialect import Tags


class Srun:
    """srun, in an allocation, wrapping ``of`` with the MPI plug-in
    ``plugin``."""

    mpiexec = ["srun"]
    # What the wrapped launcher answers for: what the MPI is, and what its
    # library does whichever launcher starts it.
    LIBRARY = frozenset(
        {
            "flavour",
            "version",
            "release",
            "name",
            "hangs_leaving_over_tcp",
            "keep_to_interface",
            "init_race",
            "init_race_words",
        }
    )

    def __init__(self, of: Launcher, plugin: str) -> None:
        self.of = of
        self.plugin = plugin

    def __getattr__(self, name: str) -> Any:
        if name in Srun.LIBRARY:
            return getattr(self.of, name)
        raise AttributeError(f"srun has no {name}: it is no launcher of {self.of.name}")

    def is_noise(self, line: str) -> bool:
        return False

    def tags(self) -> Tags:
        # "3: ", the rank padded with spaces to the width of the largest.
        return Tags(("--label",), re.compile(r"^ *(\d+): "))

    def group_on_hosts(
        self, hostfile: str, hosts: list[str], program: list[str], rank_exec: str
    ) -> Command:
        """The step that starts ``program`` with rank r on the r-th host.

        srun's arbitrary distribution places task t on line t of the file
        named by SLURM_HOSTFILE; --quiet keeps its notes ("job 5 queued and
        waiting for resources") off standard error, where its errors still
        go; --overcommit lets a node run more tasks than the allocation gave
        it processors (the pair probe's two a node, in an allocation of one
        task a node); --overlap lets it share the nodes' processors with
        the check's other groups, which run side by side: without it, a
        group waits for a step on one of its nodes to end, and may spend
        its time limit waiting. The file places every task, so a job's own
        --ntasks-per-node, which srun takes from the environment, is left
        out: over fewer nodes than the job's, srun would warn that it cannot
        honour it."""
        argv = [
            "env",
            "-u",
            "SLURM_NTASKS_PER_NODE",
            f"SLURM_HOSTFILE={hostfile}",
            "srun",
            "--quiet",
            f"--mpi={self.plugin}",
            f"--ntasks={len(hosts)}",
            "--overcommit",
            "--overlap",
            "--distribution=arbitrary",
            *self.tags().flags,
            rank_exec,
            "--report-host",
            "--",
            *program,
        ]
        return Command(argv, {hostfile: hosts_file(hosts)})


# A launcher of groups: mpiexec's, or srun wrapping it.
GroupLauncher = Launcher | Srun

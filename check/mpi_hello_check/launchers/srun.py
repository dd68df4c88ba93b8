"""Slurm's srun, which starts the groups of an allocation under either MPI,
wrapping the launcher of the MPI the program is built with: srun speaks for
itself (its command, its tags), and the wrapped launcher for its MPI
library, whose faults are still its own."""

from __future__ import annotations

import re
import subprocess
import time
from typing import Any

from .base import Command, Launcher, hosts_file
from .dialect import Tags


# The name of the check's own steps, by which it tells them from the rest
# of the job's.
STEP_NAME = "mpi-hello-check"


def steps_ending(job: str) -> int:
    """How many of the check's steps Slurm still lists in ``job``; 0 where
    squeue cannot say."""
    try:
        listed = subprocess.run(
            ["squeue", "--steps", f"--jobs={job}", "--noheader", "--format=%j"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            timeout=5,
        ).stdout.split()
    except (OSError, subprocess.SubprocessError):
        return 0
    return listed.count(STEP_NAME)


def wait_for_steps_to_end(job: str, limit: float, every: float = 0.1) -> None:
    """Waits, up to ``limit`` seconds, until Slurm lists none of the check's
    steps in ``job``: it calls for one only once none of the check's runs.
    A step that was ended stays a second or two while its step daemons
    end; one left waiting on a host that drops connections can hold its
    nodes for longer, and the next step on them would not start, or start
    beside what is left of it."""
    deadline = time.monotonic() + limit
    while steps_ending(job) and time.monotonic() < deadline:
        time.sleep(every)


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
        task a node); the name tells the check's steps from the job's
        others."""
        argv = [
            "env",
            f"SLURM_HOSTFILE={hostfile}",
            "srun",
            "--quiet",
            f"--mpi={self.plugin}",
            f"--ntasks={len(hosts)}",
            "--overcommit",
            f"--job-name={STEP_NAME}",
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

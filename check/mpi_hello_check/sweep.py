"""Sweeping what a launch left: its launcher's session, the agents it
started and their sessions, and whatever it started on this machine,
found by the agents file in its environment."""

from __future__ import annotations

import os
import signal
from typing import Callable

# Passes over /proc, each after the one before found something to kill.
SWEEPS_AT_MOST = 4


def _stat_fields(pid: str) -> list[str] | None:
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            stat = file.read().decode("ascii", "replace")
    except OSError:
        return None
    return stat[stat.rfind(")") + 2 :].split()


def process_start(pid: int | str) -> str:
    """When the process started (clock ticks since boot), or "" where it
    has ended."""
    fields = _stat_fields(str(pid))
    return fields[19] if fields and len(fields) > 19 else ""


def sweep(session: int, agents_file: str = "") -> None:
    """Kills what is left of a launch: the session of its launcher, and of
    each agent that it started and that noted itself in ``agents_file``
    (agent-exec), which may have sessions of their own; and every process
    started with that file in its environment.

    An agent that has gone may have left its ranks running in its session
    (a proxy that failed): no new process takes its number while that
    session lasts, so where none has it, it is still its. MPICH 4.2's
    proxies start each rank in a session of its own, and a proxy that fails
    leaves its ranks to themselves, where no session or parent leads to
    them; but each has the launch's agents file in the environment it
    started with (MPI_HELLO_AGENT_PIDS), as everything the launch started
    on this machine has."""
    # A pass kills what /proc held when it began: a process that one of
    # them started meanwhile (an agent starting a proxy) is found by the
    # next. What was killed starts nothing more; a process that takes its
    # time to die (in the kernel, on a disk) only bounds the passes.
    for _ in range(SWEEPS_AT_MOST):
        if not _sweep_once(session, agents_file):
            return


def _sweep_once(session: int, agents_file: str) -> bool:
    """One pass of sweep; whether it found anything to kill."""
    sessions = {session}
    found = False
    if agents_file:
        try:
            with open(agents_file) as file:
                noted = [line.split() for line in file]
        except OSError:
            noted = []
        for words in noted:
            if len(words) != 2 or not words[0].isdigit():
                continue
            started = process_start(words[0])
            if started and started != words[1]:
                continue
            agent = int(words[0])
            sessions.add(agent)
            found |= bool(started)
            kill_quietly(lambda: os.killpg(agent, signal.SIGKILL))
            kill_quietly(lambda: os.kill(agent, signal.SIGKILL))
    me = os.getpid()
    mark = b"\0MPI_HELLO_AGENT_PIDS=" + os.fsencode(agents_file) + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        fields = _stat_fields(entry)
        if fields is None:
            continue
        # A zombie has ended; its parent reaps it.
        if fields[0] == "Z":
            continue
        doomed = int(fields[3]) in sessions
        if not doomed and agents_file:
            try:
                with open(f"/proc/{entry}/environ", "rb") as file:
                    doomed = mark in b"\0" + file.read()
            except OSError:
                pass
        if doomed:
            found = True
            kill_quietly(lambda: os.kill(int(entry), signal.SIGKILL))
    return found


def kill_quietly(kill: Callable[[], None]) -> None:
    try:
        kill()
    except OSError:
        pass

"""What the user asked for, as the command line gave it."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class Options:
    """What the user asked for."""

    mode: str = ""
    hostfile: str = ""
    program: str = ""
    agent: str = ""
    iface: str = ""
    local_nprocs: int = 4
    time_limit: int = 60
    junit: str = ""
    json: str = ""
    pair_mode: str = "pairs"
    keep: bool = False
    slow_factor: str = "4"
    good_hosts: str = ""
    report: str = ""
    again: str = ""
    # The fewest slots that the hostfile gives any of its hosts (0: it
    # gives none).
    slots: int = 0

"""What the user asked for, as the command line gave it."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class Options:
    """What the user asked for."""

    mode: str = ""
    hostfile: str = ""
    # A hostlist given on the command line (--hosts) instead of a hostfile.
    host_list: str = ""
    program: str = ""
    agent: str = ""
    iface: str = ""
    local_nprocs: int = 4
    time_limit: int = 60
    preflight_limit: int = 30
    # The pre-flight's fan-out through relays, and whether it keeps to one
    # level (--fanout, --flat).
    fanout: int = 32
    flat: bool = False
    # Whether the probe starts as the whole group starts, at any size
    # (--probe-with-group).
    probe_with_group: bool = False
    junit: str = ""
    json: str = ""
    pair_mode: str = "pairs"
    keep: bool = False
    slow_factor: str = "4"
    good_hosts: str = ""
    report: str = ""
    again: str = ""
    version: bool = False
    # The runs kept (--history, --keep-runs), the past the links are held
    # to (--baseline), the metrics' file (--metrics), and the seconds the
    # probe's rounds may take (--budget; 0: all of them).
    history: str = ""
    keep_runs: int = 100
    baseline: str = ""
    metrics: str = ""
    budget: float = 0.0
    # What the check does to the Slurm nodes after its verdict: drain those
    # that failed (at most drain_max; 0: a tenth), resume those it drained
    # that pass, or only say so (dry_run).
    drain: bool = False
    resume: bool = False
    dry_run: bool = False
    drain_max: int = 0
    # The fewest slots that the hostfile gives any of its hosts (0: it
    # gives none).
    slots: int = 0

#!/usr/bin/env python3
"""benchmarks/check-judging.py [--hosts H ...] [--copies 1|2] [--died]

What mpi-hello-check's own work on a healthy probe costs, at sizes no
machine here launches: the probe's lines, as its ranks write them through
Open MPI's launcher (the greetings that passed counted, the speeds of the
rounds that measure, TCP's counters), made up for H hosts, then read,
judged and recorded as the check does, stage by stage, on one processor.
The model (check-model.py) takes its cost for each host from here. With
--died, the probe is one that a rank's death ended halfway through its
rounds (each rank's count stops there, none wrote its last line, and the
launcher names the rank), as far as the check judges it before it starts
the probe again without that host.

A benchmark, not a test: it passes or fails nothing.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "check"))

from mpi_hello_check import judge, statistics  # noqa: E402
from mpi_hello_check.links import unlisted_passes  # noqa: E402
from mpi_hello_check.recipe import measured_rounds  # noqa: E402
from mpi_hello_check.records import End, Plan, RunRecord  # noqa: E402
from mpi_hello_check.schedule import Schedule  # noqa: E402


def probe_output(hosts: int, copies: int) -> tuple[Plan, list[str]]:
    """A healthy probe's plan and launcher's output: each rank its host,
    its MPI_Init, its counts, its speeds and its end."""
    names = [f"node{i + 1:05d}" for i in range(hosts)]
    ranks = [names[r % hosts] for r in range(hosts * copies)]
    plan = Plan(
        "openmpi", "4.1", "mpiexec", "openmpi", "p", "hosts", 9, ranks, ranks, copies
    )
    schedule = Schedule(hosts)
    slots = schedule.slots()
    every = -(-slots // measured_rounds(hosts, slots))
    everyone = hosts * (hosts + 1) // 2
    lines = []
    for rank in range(hosts * copies):
        tag = f"[1,{rank}]<stdout>:"
        host = rank % hosts
        lines.append(f"{tag}mpi-hello-rank-host {names[host]}")
        lines.append(f"{tag}mpi-hello-pairs-joined {rank} 0.300000")
        total = everyone - (host + 1)
        lines.append(f"{tag}mpi-hello-pairs-passed {rank} {slots} {hosts - 1} {total}")
        if rank < hosts:
            for slot in range(0, slots, every):
                partner = schedule.partner(host, slot)
                if partner >= 0:
                    lines.append(
                        f"{tag}mpi-hello-pairs-speed {rank} {partner} 0.000100 "
                        "300000000 8 6 16384 1048576 unsent 0"
                    )
            lines.append(f"{tag}mpi-hello-pairs-tcp {rank} 1000 1000 0 0 0")
        lines.append(f"{tag}mpi-hello-pairs-done {rank} 6.000000")
    return plan, lines


def cut_halfway(hosts: int, lines: list[str]) -> tuple[list[str], list[str]]:
    """The lines of a probe that the launcher ended halfway through its
    rounds when rank 3 died, and its words."""
    schedule = Schedule(hosts)
    half = schedule.slots() // 2
    cut = []
    for line in lines:
        tag, _, said = line.partition(":")
        words = said.split()
        if words[0] == "mpi-hello-pairs-done":
            continue
        if words[0] == "mpi-hello-pairs-passed":
            rank = int(words[1])
            got = [p for p, _ in schedule.received(rank % hosts, rank // hosts, half)]
            total = sum(p + 1 for p in got)
            line = f"{tag}:mpi-hello-pairs-passed {rank} {half} {len(got)} {total}"
        cut.append(line)
    host = "node00004"
    words = [
        f"mpiexec.openmpi noticed that process rank 3 with PID 640 on node {host} "
        "exited on signal 9 (Killed)."
    ]
    return cut, words


def judging_died(hosts: int, copies: int) -> dict[str, float]:
    stages: dict[str, float] = {}
    plan, lines = probe_output(hosts, copies)
    lines, words = cut_halfway(hosts, lines)
    split = timed(
        stages,
        "split by rank",
        lambda: judge.split_output(judge.plan_launcher(plan), lines, words),
    )
    found = timed(
        stages,
        "judged",
        lambda: judge.diagnose_probe(plan, End(137, 5.0, "self"), split, 3),
    )
    assert list(found.died) == ["node00004"]
    return stages


def timed(stages: dict[str, float], name: str, work):
    start = time.process_time()
    result = work()
    stages[name] = time.process_time() - start
    return result


def judging(hosts: int, copies: int) -> dict[str, float]:
    stages: dict[str, float] = {}
    plan, lines = timed(stages, "made up", lambda: probe_output(hosts, copies))
    del stages["made up"]
    give_up = judge.GiveUp(hosts, Schedule(hosts), copies)
    timed(stages, "read as they come", lambda: [give_up(line) for line in lines])
    split = timed(
        stages,
        "split by rank",
        lambda: judge.split_output(judge.plan_launcher(plan), lines, []),
    )
    found = timed(
        stages,
        "judged",
        lambda: judge.diagnose_probe(plan, End(0, 8.0, "self"), split, 3),
    )
    probe = found.probe
    assert probe is not None and probe.passed == probe.total == hosts * (hosts - 1)
    passes = timed(
        stages, "evidence", lambda: unlisted_passes(probe.links, probe.unlisted)
    )
    timed(
        stages,
        "conclusions",
        lambda: judge.infer_suspects(judge.link_evidence(probe), "", "", passes),
    )
    timed(stages, "speeds", lambda: statistics.judge_speeds(probe.speeds, 4.0, "4"))
    names = plan.hosts[:hosts]
    record = RunRecord(
        "hosts",
        names,
        4.0,
        links=probe.links,
        speeds=probe.speeds,
        unlisted=probe.unlisted,
        passes=passes,
    )
    timed(stages, "record", record.to_json)
    return stages


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--hosts", type=int, nargs="+", default=[100, 1000, 4000])
    parser.add_argument("--copies", type=int, choices=(1, 2), default=2)
    parser.add_argument("--died", action="store_true")
    args = parser.parse_args()
    for hosts in args.hosts:
        stages = (judging_died if args.died else judging)(hosts, args.copies)
        total = sum(stages.values())
        parts = ", ".join(f"{name} {seconds:.2f}" for name, seconds in stages.items())
        print(
            f"{hosts} hosts: {total:.2f} s of one processor "
            f"({1e6 * total / hosts:.0f} µs a host): {parts}"
        )


if __name__ == "__main__":
    main()

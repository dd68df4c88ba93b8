#!/usr/bin/env python3
"""benchmarks/check-model.py [--profile here|cluster] [--mpi openmpi|mpich]
                             [--hosts H ...]

A model of what mpi-hello-check costs at sizes that no machine here can
hold: it follows the check's own schedule (the pre-flight visits, a limited
number at once; the whole group, started beside them; the probe, started
once the whole group has ended, or as it starts past 512 hosts; its rounds,
its measuring budget and its slots; giving up on a host and starting again
without it; the retests of links alone, a few at once; halving where a
launch cannot start; its own work on each of the probe's links), with the
time of a launch, of a round, of a slot and of a link taken from the
measurements in docs/costs.md. For each size it gives:

  healthy  the check of a healthy cluster, and its ratio to a bare launch;
  dead     one host into which no connection gets (a firewall), kept out
           by the pre-flight's connection test and named;
  cut off  a block of 16 hosts whose network is gone, while they can
           still be entered: kept out by the pre-flight, and named;
  switch   a dead switch: a block of 32 hosts that the others cannot
           reach, while the launcher can: kept out by the pre-flight's
           test between hosts, and named.

Profiles:
  here     this machine: every test host shares its 16 cores, so a launch
           costs more with each host, and a round of the probe too (its
           ranks wait for a processor): held against the real runs at 16,
           64 and 128 hosts (docs/costs.md);
  cluster  hosts with cores of their own: a launch spreads as a tree, a
           round costs its messages' times and its share of the measuring
           budget. Its figures for a launch are assumptions, said below.

A model, not a measurement: it says where the time goes, and which rule
costs what as the cluster grows.
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass, replace

# The check's own numbers (check/mpi_hello_check/: preflight.py,
# recipe.py, probe.py, judge/probe.py; probe/pairs.cpp).
PREFLIGHT_AT_ONCE = 32
FANOUT = 32  # the pre-flight's relays (relay.py), past TREE_PAST fan-outs
TREE_PAST = 4
RELAY_START = 0.3  # seconds a relay takes to start the check there
SLOT = 1.25  # seconds a round waits for a partner that never answers
MEASURE_BUDGET = 3.0
MEASURE_AT_MOST = 0.05
LARGE_ROUNDS_AT_MOST = 16  # rounds that send a large message
GIVE_UP_AFTER = 3
GIVE_UP_AT_MOST = 3
GROUPS_AT_ONCE = 4
STALL = 3.0  # MPICH: ranks still in MPI_Init this long after the first
TIMEOUT = 15.0  # --timeout of the runs with a broken host
BLOCK = 32
CUT = 16
CONNECT_SECONDS = 3.0  # each way of the pre-flight's connection test
UNJUDGED_GRACE = 1.0  # a whole group started before a host was kept out
PROOFS_AT_ONCE = 16  # hosts kept out, tried apart side by side
PROBE_WITH_GROUP_PAST = 512  # hosts past which the probe starts with the group
MEASURED_LINKS = 100_000  # past which the probe measures some rounds only
MEASURED_ROUNDS_AT_LEAST = 8
# The check's own seconds, one processor's, on any cluster: for each host
# of a probe (its ranks' counts of the greetings that passed, their lines,
# the evidence), and for each link it measured (its speed line, judged and
# recorded), from benchmarks/check-judging.py at 100 to 10,000 hosts.
HOST_SECONDS = 6.0e-5
SPEED_SECONDS = 1.35e-5


@dataclass
class Profile:
    """What a launch, a visit and a round cost."""

    launch_base: float  # seconds of a bare launch, at no hosts
    launch_per_host: float  # and for each host more
    launch_tree: bool  # a launch that spreads as a tree: log2 of the hosts
    group_launch: float  # the whole group's launch (two ranks a host)
    probe_launch: float  # the probe's launch, both against a bare one
    visit: float  # seconds of one pre-flight visit
    round_per_host: float  # a round of the probe, past its measuring
    message: float  # seconds of the messages of one round, at the least
    end: float  # seconds that ending a launch takes
    counts: float  # seconds of a direction's 8 pings and 6 bursts, at most
    large: float  # seconds of a round's large messages, both ways
    # Over more hosts than this, a host that no connection gets into keeps
    # any launch over it from starting at all (0: never): Open MPI's
    # daemons connect to each other.
    start_breaks_above: int

    def launch(self, hosts: int) -> float:
        if self.launch_tree:
            return self.launch_base + self.launch_per_host * math.log2(max(hosts, 2))
        return self.launch_base + self.launch_per_host * hosts

    def greetings(self, hosts: int) -> float:
        return self.message + self.round_per_host * hosts

    def rounds(self, hosts: int) -> float:
        """All the rounds: the greetings of each, and in those that measure
        (measured_rounds), each direction's share of the budget, and in
        LARGE_ROUNDS_AT_MOST of those, the large messages."""
        measuring = measured_rounds(hosts)
        share = MEASURE_BUDGET / (2 * measuring)
        each = 2 * min(MEASURE_AT_MOST, share, self.counts)
        large = self.large * min(measuring, LARGE_ROUNDS_AT_MOST)
        return rounds(hosts) * self.greetings(hosts) + measuring * each + large


def rounds(hosts: int) -> int:
    return hosts if hosts % 2 else hosts - 1


def measured_rounds(hosts: int) -> int:
    """The rounds that measure: about MEASURED_LINKS links in all."""
    wanted = max(MEASURED_ROUNDS_AT_LEAST, -(-MEASURED_LINKS // hosts))
    return min(rounds(hosts), wanted)


# Calibrated on this machine's runs of 2026-12-18 (docs/costs.md), 16
# cores: a bare launch of the program, one rank a host (a line through the
# runs of 8 to 128 hosts); the whole group's, two ranks a host, against it
# (bare launches of 128 hosts); the probe's launch against a bare one,
# from its ranks' own times at 128 hosts; and the cost of its rounds a
# host (its ranks wait for one of the cores, more of them the more hosts),
# set so that the healthy check of 128 hosts comes out as the runs of
# 2027-01-03's evening did (16.2 s under Open MPI; under MPICH, its whole
# group 7.0 s and its probe 4.2 s, whose launch is then 0.6 of a bare one).
_HERE_OPENMPI = Profile(
    launch_base=0.36,
    launch_per_host=0.0335,
    launch_tree=False,
    group_launch=1.1,
    probe_launch=1.2,
    visit=0.1,
    round_per_host=0.000164,
    message=0.0,
    end=2.0,
    counts=0.005,
    large=0.01,
    start_breaks_above=64,
)
# Assumed: a launch of 1 s and 0.5 s more each time the hosts double (a
# tree of daemons), a fifth more for two ranks a host, a visit of 0.1 s, a
# round's greetings in 0.3 ms, its large messages in 0.2 ms (1 MiB at 10
# GB/s, both ways), and 0.5 ms to measure each direction; Open MPI's
# daemons starting nowhere over more than 64 hosts with one that no
# connection gets into, as they do here.
_CLUSTER_OPENMPI = Profile(
    launch_base=1.0,
    launch_per_host=0.5,
    launch_tree=True,
    group_launch=1.2,
    probe_launch=1.0,
    visit=0.1,
    round_per_host=0.0,
    message=0.0003,
    end=1.0,
    counts=0.0005,
    large=0.0002,
    start_breaks_above=64,
)
# MPICH's hydra proxies each connect back to mpiexec: a dead host stops no
# start.
PROFILES = {
    ("here", "openmpi"): _HERE_OPENMPI,
    ("here", "mpich"): replace(
        _HERE_OPENMPI,
        launch_base=0.0,
        launch_per_host=0.0235,
        group_launch=2.2,
        probe_launch=0.6,
        round_per_host=0.00005,
        end=0.5,
        start_breaks_above=0,
    ),
    ("cluster", "openmpi"): _CLUSTER_OPENMPI,
    ("cluster", "mpich"): replace(_CLUSTER_OPENMPI, end=0.5, start_breaks_above=0),
}


def preflight(p: Profile, hosts: int) -> float:
    """Flat up to TREE_PAST fan-outs, PREFLIGHT_AT_ONCE visits at once;
    past that, FANOUT relays side by side, each a visit and a start of the
    check there, then its share, a tree again where that is large."""
    if hosts <= TREE_PAST * FANOUT:
        return math.ceil(hosts / PREFLIGHT_AT_ONCE) * p.visit
    return p.visit + RELAY_START + preflight(p, math.ceil(hosts / FANOUT))


def own_work(hosts: int) -> float:
    """The check's own work on a probe: its hosts' counts, and the links it
    measured, which the probe keeps to about MEASURED_LINKS."""
    return hosts * HOST_SECONDS + hosts * measured_rounds(hosts) * SPEED_SECONDS


def probe(p: Profile, hosts: int) -> float:
    return p.probe_launch * p.launch(hosts) + p.rounds(hosts) + own_work(hosts)


def greetings_only(p: Profile, hosts: int) -> float:
    """The probe over a half of the hosts, which asks only whether it
    starts: its greetings, no measuring."""
    rounds_seconds = rounds(hosts) * p.greetings(hosts)
    return p.probe_launch * p.launch(hosts) + rounds_seconds + hosts * HOST_SECONDS


def whole_group(p: Profile, hosts: int) -> float:
    """Started beside the pre-flight visits, with which it shares this
    machine's processors (on hosts of their own, it does not)."""
    shared = preflight(p, hosts) if not p.launch_tree else 0.0
    return max(preflight(p, hosts), p.group_launch * p.launch(hosts) + shared)


def measured_again(p: Profile, hosts: int) -> float:
    """On these hosts the load of 64 hosts or more makes a few links look
    slow, and the probe measures them again over their hosts (a few); on
    hosts of their own, none."""
    return probe(p, 6) if not p.launch_tree and hosts >= 64 else 0.0


def retests(p: Profile, groups: int) -> float:
    """Groups of two, a few at once, each into a host that no connection
    reaches, so that each waits out --timeout."""
    return math.ceil(groups / GROUPS_AT_ONCE) * (p.launch(2) + TIMEOUT)


def given_up(p: Profile, hosts: int) -> float:
    """A probe that gives up at the third partner of a host cut off."""
    return p.probe_launch * p.launch(hosts) + GIVE_UP_AFTER * SLOT + p.end


def never_starts() -> float:
    """A launch that starts nowhere waits out --timeout, and a little."""
    return TIMEOUT + 1.0


def halves(p: Profile, hosts: int, cut_off: float) -> float:
    """Where no launch over all the hosts starts (start_breaks_above):
    the whole group waits out --timeout, the probe over the same hosts is
    not launched, and halves of the hosts are probed, the half with the
    broken hosts first. A half still too large to start waits out
    --timeout, and its sibling starts (greetings only); the first half
    small enough to start gives up on them (``cut_off``), and the probe
    over the others follows at once."""
    cost = max(preflight(p, hosts), never_starts())
    parent, size = hosts, hosts // 2
    while size > p.start_breaks_above:
        cost += never_starts() + greetings_only(p, parent - size)
        parent, size = size, size // 2
    return cost + cut_off * given_up(p, size)


def groups(p: Profile, hosts: int, start: float, group: float) -> float:
    """The whole group, which takes ``group`` and ends its part ``start``
    after the check began, then the probe; past PROBE_WITH_GROUP_PAST
    hosts the probe starts once the pre-flight is done, beside the whole
    group, and the later of the two ends it."""
    whole = start + group
    if hosts > PROBE_WITH_GROUP_PAST:
        return max(whole, preflight(p, hosts) + probe(p, hosts))
    return whole + probe(p, hosts)


def healthy(p: Profile, hosts: int) -> float:
    return groups(p, hosts, 0.0, whole_group(p, hosts)) + measured_again(p, hosts)


def kept_out(p: Profile, hosts: int, kept: int, wait: float) -> float:
    """Hosts that the pre-flight's connection test keeps out, whose visits
    take ``wait`` longer: the whole group started beside the visits is
    ended, and runs over the others, then the probe; the first
    PROOFS_AT_ONCE hosts kept out are tried apart beside them, each group
    of two waiting out --timeout, and the others after."""
    visits = max(preflight(p, hosts), p.visit + wait)
    rest = hosts - kept
    both = groups(
        p, rest, 0.0, UNJUDGED_GRACE + p.group_launch * p.launch(rest)
    ) + measured_again(p, rest)
    apart = p.launch(2) + TIMEOUT
    return visits + max(both, apart) + (math.ceil(kept / PROOFS_AT_ONCE) - 1) * apart


def dead_host(p: Profile, mpi: str, hosts: int) -> float:
    """A host that no connection gets into: its visit waits for the
    connection back, a second longer than this machine tries it, and it is
    kept out, the same under both MPIs."""
    return kept_out(p, hosts, 1, CONNECT_SECONDS + 1)


def cut_off(p: Profile, hosts: int) -> float:
    """A block of CUT hosts whose network is gone (they can still be
    entered): their visits' connections out fail, and they are kept out."""
    return kept_out(p, hosts, CUT, CONNECT_SECONDS)


def dead_switch(p: Profile, mpi: str, hosts: int) -> float:
    """A block of 32 hosts that the others cannot reach, while the launcher
    can: each visit connects into the two hosts heard from before it, in an
    order of their own, seldom of its block; the links that fail keep the
    block out, the same under both MPIs. Their connections wait out
    CONNECT_SECONDS, and so do their neighbours' reports of them."""
    return kept_out(p, hosts, BLOCK, 2 * CONNECT_SECONDS)


def table(profile: str, mpi: str, sizes: list[int]) -> str:
    p = PROFILES[(profile, mpi)]
    lines = [
        f"{profile}, {mpi}",
        "| hosts | bare launch | healthy check | ratio | one dead host "
        f"| {CUT} hosts cut off | a dead switch |",
        "| --- | --- | --- | --- | --- | --- | --- |",
    ]
    for hosts in sizes:
        bare, check = p.launch(hosts), healthy(p, hosts)
        lines.append(
            f"| {hosts} | {bare:.1f} s | {check:.1f} s | {check / bare:.1f}x "
            f"| {dead_host(p, mpi, hosts):.0f} s "
            + (f"| {cut_off(p, hosts):.0f} s " if hosts > 2 * CUT else "| - ")
            + (
                f"| {dead_switch(p, mpi, hosts):.0f} s |"
                if hosts > 2 * BLOCK
                else "| - |"
            )
        )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--profile", choices=["here", "cluster"], action="append")
    parser.add_argument("--mpi", choices=["openmpi", "mpich"], action="append")
    parser.add_argument("--hosts", type=int, nargs="+")
    args = parser.parse_args()
    for profile in args.profile or ["here", "cluster"]:
        sizes = args.hosts or (
            [16, 64, 128] if profile == "here" else [16, 128, 1000, 10000]
        )
        for mpi in args.mpi or ["openmpi", "mpich"]:
            print(table(profile, mpi, sizes))
            print()


if __name__ == "__main__":
    main()

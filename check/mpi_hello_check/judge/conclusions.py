"""The conclusions: what the groups that failed have in common, one
conclusion a line, each naming its suspects. The steps and the probe's
links are tallied host by host, then judged by small rules in turn: the
launching host; a table of host rules; single links between hosts that
otherwise pass; and, where none of these names anything, the hosts that
every failed group has in it."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field
from functools import cached_property
from typing import Callable

from ..records import Step
from ..states import Cause, Result
from .plans import FINDINGS_ONLY


@dataclass
class Conclusions:
    """The conclusions' lines and the hosts they name; of those, the hosts
    that a host rule names, for a fault of their own that groups with
    partners who passed show, with the fault in a few words."""

    lines: list[str] = field(default_factory=list)
    suspects: list[str] = field(default_factory=list)
    faults: dict[str, str] = field(default_factory=dict)

    def name(self, line: str, *hosts: str) -> None:
        self.lines.append(line)
        self.suspects += hosts


@dataclass(frozen=True)
class Edge:
    """A group of two, or a link of the probe: from its sender to its
    receiver, whether it passed, and its cause."""

    source: str
    dest: str
    ok: bool
    cause: str


@dataclass(frozen=True)
class FailedGroup:
    """The hosts of a group that failed, and its pair (sender, receiver),
    None for a group of more than a pair."""

    hosts: frozenset[str]
    pair: tuple[str, str] | None


@dataclass
class Tally:
    """What the steps show, host by host. Whether anything ran beyond the
    launching host: groups on it alone that passed (local_pass), groups
    elsewhere that started (remote_started), hosts alone that did not
    (alone). Then, of the groups of two hosts or more that ran where
    planned: each host in the order met, its groups and those that failed,
    every directed group or link (edges); into and out of each host, those
    that passed (of them, the program's own out of it), the distinct
    partners that failed, and those that failed; the hosts that a group
    out of failed for another cause than its greeting's bytes."""

    local_pass: bool = False
    remote_started: bool = False
    alone: list[str] = field(default_factory=list)
    any_pass: bool = False
    failed_groups: list[FailedGroup] = field(default_factory=list)
    order: list[str] = field(default_factory=list)
    groups: Counter[str] = field(default_factory=Counter)
    failed: Counter[str] = field(default_factory=Counter)
    edges: list[Edge] = field(default_factory=list)
    into_passed: Counter[str] = field(default_factory=Counter)
    out_passed: Counter[str] = field(default_factory=Counter)
    program_out: Counter[str] = field(default_factory=Counter)
    into_failed_from: Counter[str] = field(default_factory=Counter)
    out_failed_to: Counter[str] = field(default_factory=Counter)
    into_failed: Counter[str] = field(default_factory=Counter)
    out_failed: Counter[str] = field(default_factory=Counter)
    out_other: set[str] = field(default_factory=set)

    def fails_whole(self, host: str) -> bool:
        return self.groups[host] >= 2 and self.failed[host] == self.groups[host]

    @cached_property
    def refusing(self) -> set[str]:
        """The hosts that refuse connections into them: the inward rule,
        and not the whole one, holds of them."""
        inward = [rule for rule in HOST_RULES if rule.way == "inward"]
        return {
            h
            for h in self.order
            if not self.fails_whole(h) and any(rule.holds(self, h) for rule in inward)
        }

    def failed_out_to(self, host: str) -> int:
        """The partners that groups out of ``host`` failed into, but hosts
        that refuse connections into them, which their own fault explains."""
        return len(
            {
                e.dest
                for e in self.edges
                if e.source == host and not e.ok and e.dest not in self.refusing
            }
        )


def _counts_for_launching(row: Step) -> bool:
    link_step = row.kind == "link" and not row.evidence
    return row.kind not in FINDINGS_ONLY and not link_step and row.result != Result.SKIP


def _counts_for_hosts(row: Step) -> bool:
    """A group of two hosts or more, or a link, that ran where planned:
    a group on one host says nothing of the links between hosts."""
    link_step = row.kind == "link" and not row.evidence
    skipped = row.kind in FINDINGS_ONLY + ("probe",) or link_step
    return not (
        skipped or row.result == Result.SKIP or row.cause == Cause.PLACEMENT
    ) and (len(row.hosts) >= 2)


def tally(
    rows: list[Step], launching: str, passes: dict[str, list[int]] | None = None
) -> Tally:
    """The steps, and the probe's links as evidence; ``passes``, the links
    into and out of each host that passed unlisted, weigh as the evidence
    does of each that passed, where the evidence begins."""
    t = Tally()
    seen: set[tuple[str, str]] = set()
    waiting = dict(passes or {})
    for row in rows:
        if row.evidence and waiting:
            _count_passes(t, waiting)
            waiting = {}
        # A host kept out by its pre-flight is tried apart with a partner
        # that passed it: that group speaks of the host alone.
        on = [row.dest] if row.kind == "apart" else row.hosts
        if _counts_for_launching(row):
            if all(h == launching for h in on):
                t.local_pass |= row.result != Result.FAIL
            elif row.cause != Cause.START:
                t.remote_started = True
            elif len(on) == 1 and on[0] not in t.alone:
                t.alone.append(on[0])
        if not _counts_for_hosts(row):
            continue
        ok = row.result != Result.FAIL
        t.any_pass |= ok
        whole_group = row.kind in ("group", "split", "apart")
        if not ok:
            pair = None if whole_group else (row.source, row.dest)
            t.failed_groups.append(FailedGroup(frozenset(on), pair))
        for h in on:
            if h not in t.groups:
                t.order.append(h)
            t.groups[h] += 1
            t.failed[h] += not ok
        if whole_group:
            continue
        a, b = row.source, row.dest
        t.edges.append(Edge(a, b, ok, row.cause))
        if ok:
            t.into_passed[b] += 1
            t.out_passed[a] += 1
            t.program_out[a] += row.kind != "link"
            continue
        if (a, b) not in seen:
            seen.add((a, b))
            t.into_failed_from[b] += 1
            t.out_failed_to[a] += 1
        t.into_failed[b] += 1
        t.out_failed[a] += 1
        if row.cause != Cause.GREETING:
            t.out_other.add(a)
    _count_passes(t, waiting)
    return t


def _count_passes(t: Tally, passes: dict[str, list[int]]) -> None:
    for h, (into, out) in passes.items():
        if h not in t.groups:
            t.order.append(h)
        # Each link is a group of two that passed, at both of its ends.
        t.groups[h] += into + out
        t.into_passed[h] += into
        t.out_passed[h] += out
        if into or out:
            t.any_pass = t.remote_started = True


def launching_host(t: Tally, launching: str, here: str) -> str:
    """The launcher daemons of two hosts or more, each alone, could not
    report back, and no group with another host started: what they share
    is the host the launcher runs on. The conclusion, or nothing."""
    if len(t.alone) < 2 or t.remote_started or not (launching == "" or t.local_pass):
        return ""
    if launching == "":
        return (
            f"no group started, not even each host alone ({len(t.alone)} hosts): the "
            f"launcher runs here, on {here}, outside the group, and the launcher "
            "daemons on the hosts could not connect back to it (a firewall here "
            "dropping incoming connections, or the wrong --iface?)."
        )
    return (
        f"no group with a host other than {launching} started, not even each of "
        f"them alone ({len(t.alone)} hosts), while {launching} alone passed: the "
        f"launcher runs on {launching}, and the launcher daemons on the other "
        f"hosts could not connect back to it (a firewall on {launching} dropping "
        "incoming connections, or the wrong --iface?). Run the check from another "
        "host to test the others."
    )


@dataclass(frozen=True)
class HostRule:
    """A way a host fails: which way (whole, inward, outward), whether it
    holds of a host, the conclusion that names it, and the fault in a few
    words."""

    way: str
    holds: Callable[[Tally, str], bool]
    says: Callable[[Tally, str], str]
    fault: str


# In order: the first that holds of a host names it.
HOST_RULES = (
    HostRule(
        "whole",
        Tally.fails_whole,
        lambda t, h: f"every group with {h} in it failed ({t.failed[h]} of "
        f"{t.groups[h]}), while groups without it passed: look there first.",
        "every group with it fails",
    ),
    HostRule(
        "inward",
        lambda t, h: t.into_failed_from[h] >= 2
        and not t.into_passed[h]
        and bool(t.out_passed[h]),
        lambda t, h: f"connections into {h} fail, while {h}'s own connections out work "
        f"(a firewall on {h} dropping incoming connections?): every group into it "
        f"failed ({t.into_failed[h]}), and {t.out_passed[h]} out of it passed.",
        "connections into it fail",
    ),
    # The probe sends its own greetings: only the groups of the program
    # speak of the program. Other bytes come from the sender, never from a
    # link: one such group is enough.
    HostRule(
        "outward",
        lambda t, h: t.out_failed_to[h] >= 1
        and h not in t.out_other
        and not t.program_out[h]
        and bool(t.into_passed[h]),
        lambda t, h: f"every greeting that {h} sent arrived wrong ({t.out_failed[h]}), "
        f"and every one it received was right: the program on {h} is not the one on "
        "the other hosts (another build?).",
        "its program sends another greeting",
    ),
    HostRule(
        "outward",
        lambda t, h: t.failed_out_to(h) >= 2
        and not t.out_passed[h]
        and bool(t.into_passed[h]),
        lambda t, h: f"connections out of {h} fail, while connections into it work (a "
        f"firewall on {h} dropping outgoing connections?): every group out of it "
        f"failed ({t.out_failed[h]}), and {t.into_passed[h]} into it passed.",
        "connections out of it fail",
    ),
)


def blame_hosts(t: Tally, out: Conclusions) -> dict[str, set[str]]:
    """The host rules, host by host; the hosts each way named. What failed
    into a host that refuses connections says nothing of its partners' way
    out (Tally.failed_out_to)."""
    named: dict[str, set[str]] = {"whole": set(), "inward": set(), "outward": set()}
    for h in t.order:
        rule = next((rule for rule in HOST_RULES if rule.holds(t, h)), None)
        if rule:
            named[rule.way].add(h)
            out.name(rule.says(t, h), h)
            out.faults[h] = rule.fault
    return named


def only_link(t: Tally, a: str, b: str, both: bool) -> bool:
    """Whether every group that failed with a or b in it was a -> b (or,
    with both, b -> a too), or a group of more than a pair with both."""
    for group in t.failed_groups:
        has_a, has_b = a in group.hosts, b in group.hosts
        if not has_a and not has_b:
            continue
        if group.pair is None and has_a and has_b:
            continue
        if group.pair != (a, b) and not (both and group.pair == (b, a)):
            return False
    return True


def single_links(t: Tally, named: dict[str, set[str]], out: Conclusions) -> int:
    """The links that fail between two hosts that pass every other group,
    one way or both; how many it named. Wrong bytes come from the program
    that sent them, which the findings of those groups name, not from a
    link."""
    told: set[tuple[str, str]] = set()
    count = 0
    for edge in t.edges:
        a, b = edge.source, edge.dest
        if edge.ok or edge.cause == Cause.GREETING or a in named["whole"]:
            continue
        if b in named["whole"] or b in named["inward"] or a in named["outward"]:
            continue
        if (a, b) in told or t.groups[a] < 2 or t.groups[b] < 2:
            continue
        if only_link(t, a, b, False):
            told.add((a, b))
            out.name(
                f"only {a} -> {b} fails: both hosts pass every other group; the link "
                f"from {a} to {b} (a firewall rule or a route between them?).",
                a,
                b,
            )
            count += 1
        elif only_link(t, a, b, True):
            told.update({(a, b), (b, a)})
            out.name(
                f"only {a} -> {b} and {b} -> {a} fail: both hosts pass every other "
                "group; the link between them (a firewall rule or a route, which this "
                "MPI needs both ways?).",
                a,
                b,
            )
            count += 1
    return count


def common_hosts(t: Tally, out: Conclusions) -> None:
    """The hosts that every failed group has in it; none where that is
    every host, which says nothing of any of them."""
    common = [h for h in t.order if t.failed[h] == len(t.failed_groups)]
    if len(common) == len(t.order):
        return
    out.suspects += common
    if common:
        out.lines.append(
            f"every group that failed has {' and '.join(common)} in it: look there first."
        )
    if len(common) == 1 and len(partners_who_pass(t, common[0])) >= 2:
        out.faults[common[0]] = "it fails with partners who pass without it"


def partners_who_pass(t: Tally, host: str) -> set[str]:
    """The hosts that failed in a group of two with ``host``, and passed a
    group without it."""
    partners = {
        p
        for group in t.failed_groups
        if host in group.hosts and len(group.hosts) == 2
        for p in group.hosts - {host}
    }
    return {p for p in partners if t.groups[p] > t.failed[p]}


def infer_suspects(
    rows: list[Step],
    launching: str,
    here: str,
    passes: dict[str, list[int]] | None = None,
) -> Conclusions:
    """What the groups that failed have in common, one conclusion a line: a
    host whose every group failed; a host that every group failed into (or
    out of) while its other direction worked; one link between two hosts
    that otherwise passed; and, where none of these holds, the hosts that
    every failed group has in it. Before all these: where no group with
    another host than the launching one (or none: ``here``, outside the
    group) started, not even two of them alone, the launching host. Only
    groups that ran where planned count; a warning counts as a pass.
    ``rows`` are the steps, then the probe's links as evidence, and
    ``passes`` those that passed unlisted (see tally)."""
    t = tally(rows, launching, passes)
    out = Conclusions()
    line = launching_host(t, launching, here)
    if line:
        out.name(line, *([launching] if launching else []))
        return out
    if not t.failed_groups or not t.any_pass:
        return out
    named = blame_hosts(t, out)
    if sum(map(len, named.values())) + single_links(t, named, out):
        return out
    common_hosts(t, out)
    return out

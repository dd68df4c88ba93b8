"""The pair probe's launch judged: from its lines (see probe/pairs.cpp),
each directed link between its hosts, the hosts that were silent, the
speeds it measured and TCP's counters; which hosts it gives up on while it
runs (``GiveUp``); and its verdict."""

from __future__ import annotations

import re
from dataclasses import dataclass, field, replace

from .. import tags
from ..links import met_pairs, unlisted_passes
from ..records import End, LinkState, Plan, Speed, Step, TcpCounters, Unlisted
from ..schedule import Schedule, phase
from ..states import Cause, Ended, Result
from ..launchers.dialect import Member
from .group import (
    GroupReading,
    Judgement,
    death_hint,
    diagnose_launcher_words,
    diagnose_placement,
    ended_after_death,
    killed_words,
    library_words,
    members_died,
    unnamed_death,
)
from .output import Split, plan_launcher
from .text import listed


@dataclass
class ProbeLinks:
    """What the probe's lines say: each directed link between the planned
    hosts, the hosts that were silent, the speeds measured, and the longest
    MPI_Init of each host; and the hosts whose counts of the greetings that
    passed disagree with the check's copy of the schedule. Where every rank
    counted every greeting of its rounds, only the links with a line of
    their own are listed, and ``unlisted`` counts the others, which passed
    (see links.every_link)."""

    links: list[LinkState]
    silent: list[str]
    speeds: list[Speed]
    inits: list[tuple[str, str]]
    tcp: list[TcpCounters] = field(default_factory=list)
    disagree: list[str] = field(default_factory=list)
    unlisted: Unlisted | None = None

    @property
    def total(self) -> int:
        return len(self.links) + (self.unlisted.count if self.unlisted else 0)

    @property
    def passed(self) -> int:
        listed = sum(link.verdict == Result.PASS for link in self.links)
        return listed + (self.unlisted.count if self.unlisted else 0)

    def passes(self) -> dict[str, list[int]]:
        """The links into and out of each host that passed unlisted."""
        return unlisted_passes(self.links, self.unlisted)


@dataclass
class ProbeLines:
    """What the probe's lines said, by host: each host's longest MPI_Init,
    the hosts that spoke, each link's speed line, the result of each
    greeting (sender, receiver, phase) and the text of those not ok, and
    each host's TCP counters. The greetings that the probe counted rather
    than wrote are among the results, or, where every rank counted every
    greeting of its rounds (``complete``), those without a line passed;
    where its counts disagree with the check's copy of its schedule,
    ``disagree`` names the ranks, whose counts are left out."""

    init: dict[str, str] = field(default_factory=dict)
    spoke: set[str] = field(default_factory=set)
    speed: dict[tuple[str, str], list[str]] = field(default_factory=dict)
    result: dict[tuple[str, str, str], str] = field(default_factory=dict)
    text: dict[tuple[str, str], str] = field(default_factory=dict)
    tcp: dict[str, TcpCounters] = field(default_factory=dict)
    disagree: list[int] = field(default_factory=list)
    complete: bool = False
    copies: int = 1
    index: dict[str, int] = field(default_factory=dict)
    met: set[tuple[int, int]] | None = None

    def got(self, a: str, b: str, kind: str) -> str:
        got = self.result.get((a, b, kind))
        if got is not None:
            return got
        return "ok" if self.complete and self.greets(a, b, kind) else "none"

    def greets(self, a: str, b: str, kind: str) -> bool:
        """Whether the schedule sends a greeting from a to b in that phase:
        with two copies, in both; with one, in that of the first copy."""
        i, j = self.index[a], self.index[b]
        if self.met is not None and (min(i, j), max(i, j)) not in self.met:
            return False
        return self.copies == 2 or kind == phase(i, j, 0)


@dataclass(frozen=True)
class Passes:
    """A rank's count of the greetings that passed (see probe/pairs.cpp):
    of its first ``slots`` slots, ``greetings`` from partners whose host
    indices, each plus one, add up to ``total``."""

    slots: int
    greetings: int
    total: int

    @classmethod
    def parse(cls, words: list[str]) -> "Passes | None":
        if len(words) < 3 or not all(word.isdigit() for word in words[:3]):
            return None
        return cls(*(int(word) for word in words[:3]))


def passed_into(
    schedule: Schedule, rank: int, passes: Passes, failed: set[tuple[int, str]]
) -> list[tuple[int, str]] | None:
    """The greetings into ``rank`` (the plan's copies of each host) that its
    count says passed: each one of its counted slots but those ``failed``
    (sender's host, phase), which have lines of their own. None where the
    count and the schedule disagree: the counts are then of other greetings,
    and nothing is taken from them."""
    host, copy = rank % schedule.hosts, rank // schedule.hosts
    passed = [
        (partner, kind)
        for partner, kind in schedule.received(host, copy, passes.slots)
        if (partner, kind) not in failed
    ]
    count, total = len(passed), sum(partner + 1 for partner, _ in passed)
    return passed if (count, total) == (passes.greetings, passes.total) else None


# Past so many directed links, a probe whose rounds its end cut short
# (stalled, given up on, timed out, a rank's death) lists only the links
# with lines of their own: its counts of the greetings that passed are not
# taken, for they are not of every round (where it starts again without
# the hosts it cut off, the next proves them). Each counted greeting taken
# would be an entry: 10^8 over 10,000 hosts.
CUT_SHORT_LISTED_AT_MOST = 1_000_000


def read_probe_lines(plan: Plan, split: Split, counts: bool = True) -> ProbeLines:
    """Every rank's probe lines, its ranks read as the planned hosts; the
    greetings that each rank counted as passed among the results, unless
    not ``counts`` (a rank that counted spoke, all the same)."""
    host = {str(rank): name for rank, name in enumerate(plan.hosts)}
    said = ProbeLines()
    hosts = plan.nprocs // (plan.copies or 1)
    counted: dict[int, Passes] = {}
    # The greetings into each rank that have lines: (sender's host, phase).
    lines_into: dict[int, set[tuple[int, str]]] = {}
    for rank in range(plan.nprocs):
        for line in split.stdout(rank).split("\n"):
            if not line.startswith(tags.PAIRS_STEM):
                continue
            f = line.split() + [""] * 8
            if f[0] == tags.PAIRS_JOINED.strip():
                name = host.get(f[1], "")
                if len(line.split()) >= 3 and _number(f[2]) > _number(
                    said.init.get(name, "")
                ):
                    said.init[name] = f[2]
            elif f[0] == tags.PAIRS_DONE.strip():
                said.spoke.add(host.get(f[1], ""))
            elif f[0] == tags.PAIRS_SPEED.strip():
                said.speed[(host.get(f[1], ""), host.get(f[2], ""))] = f[3:11]
            elif f[0] == tags.PAIRS_TCP.strip():
                counters = _tcp(host.get(f[1], ""), f[2:8])
                if counters is not None:
                    said.tcp[counters.host] = counters
            elif f[0] == tags.PAIRS_PASSED.strip():
                passes = Passes.parse(f[2:5])
                if f[1] == str(rank) and passes is not None:
                    counted[rank] = passes
            else:
                a, b = host.get(f[1], ""), host.get(f[2], "")
                if a and b:
                    into = lines_into.setdefault(int(f[2]), set())
                    into.add((int(f[1]) % hosts, f[3]))
                said.spoke.add(b)
                said.result[(a, b, f[3])] = f[4]
                if f[4] != "ok":
                    said.text[(a, b)] = f[6]
    if hosts >= 2:
        schedule = Schedule.parse(hosts, plan.schedule)
        said.copies = plan.copies or 1
        said.index = {name: i for i, name in enumerate(plan.hosts[:hosts])}
        said.met = met_pairs(schedule)
        said.complete = _counted_all(plan.nprocs, schedule, counted, lines_into)
        if said.complete:
            said.spoke.update(plan.hosts)
        elif counts:
            _take_counts(plan.hosts, schedule, counted, lines_into, said)
        else:
            said.spoke.update(plan.hosts[rank] for rank in counted)
    return said


def _counted_all(
    nprocs: int,
    schedule: Schedule,
    counted: dict[int, Passes],
    lines_into: dict[int, set[tuple[int, str]]],
) -> bool:
    """Whether every rank counted the greetings of every slot, and each
    count is of the greetings its schedule gives, but those with lines.
    Over the whole schedule each rank is greeted once by every other host:
    that takes no walk through the rounds."""
    hosts = schedule.hosts
    everyone = hosts * (hosts + 1) // 2
    for rank in range(nprocs):
        passes = counted.get(rank)
        if passes is None or passes.slots < schedule.slots():
            return False
        lines = lines_into.get(rank, set())
        if schedule.quick or schedule.chosen:
            if passed_into(schedule, rank, passes, lines) is None:
                return False
            continue
        host, copy = rank % hosts, rank // hosts
        senders = {
            partner
            for partner, kind in lines
            if partner != host and kind == phase(partner, host, copy)
        }
        greetings = hosts - 1 - len(senders)
        total = everyone - (host + 1) - sum(partner + 1 for partner in senders)
        if (passes.greetings, passes.total) != (greetings, total):
            return False
    return True


def _take_counts(
    names: list[str],
    schedule: Schedule,
    counted: dict[int, Passes],
    lines_into: dict[int, set[tuple[int, str]]],
    said: ProbeLines,
) -> None:
    """The greetings that each rank counted as passed, among the results."""
    for rank, passes in sorted(counted.items()):
        receiver = names[rank]
        passed = passed_into(schedule, rank, passes, lines_into.get(rank, set()))
        if passed is None:
            said.disagree.append(rank)
            continue
        said.spoke.add(receiver)
        for partner, kind in passed:
            said.result[(names[partner], receiver, kind)] = "ok"


def probe_links(
    plan: Plan, split: Split, partial: bool = False, cut_short: bool = False
) -> ProbeLinks:
    """From the probe's lines, each directed link between the planned hosts
    (the plan's ``copies`` ranks a host: rank r, and r + H with two, on the
    r-th), once. A link FAILs where the greeting its sender sent over the
    connection it opened was not ok, or the one over the connection the
    receiver opened was not while the receiver could open its own: over a
    connection that the receiver could not open, nothing proves anything
    of the sender (the library may even hand on bytes of its own broken
    handshake). It is "unproven" where either host is silent: its ranks
    wrote no line at all, stuck in the MPI library from the start (MPICH
    does that where a rank cannot connect to one of the others). A partial
    probe (--quick, --budget) met only some pairs: the others, of which
    neither side wrote a line, are no links of it. Where every rank counted
    every greeting of its rounds, only the links that did not pass are
    listed, and those that did are counted (``unlisted``): over thousands
    of hosts, they are millions. A probe ``cut_short`` past
    CUT_SHORT_LISTED_AT_MOST links lists only the links with lines, and
    those whose verdict their reverse link's lines take part in."""
    copies = plan.copies or 1
    names = plan.hosts[: plan.nprocs // copies]
    only_lines = cut_short and len(names) * (len(names) - 1) > CUT_SHORT_LISTED_AT_MOST
    said = read_probe_lines(plan, split, counts=not only_lines)
    unlisted = None
    if only_lines:
        links = [_link(a, b, copies, said) for a, b in _pairs_with_lines(said)]
    elif said.complete:
        # Only the links with lines, and those whose verdict their reverse
        # link's lines take part in, can have failed.
        links = [
            link
            for a, b in _pairs_with_lines(said)
            if (link := _link(a, b, copies, said)).verdict != Result.PASS
        ]
        met = (
            len(said.met)
            if said.met is not None
            else len(names) * (len(names) - 1) // 2
        )
        unlisted = Unlisted(names, copies, plan.schedule, 2 * met - len(links))
    else:
        links = [
            _link(a, b, copies, said)
            for a in names
            for b in names
            if a != b and not (partial and not _met(a, b, said))
        ]
    speeds = sorted(
        said.speed,
        key=lambda pair: (said.index.get(pair[0], 0), said.index.get(pair[1], 0)),
    )
    return ProbeLinks(
        links,
        [name for name in names if name not in said.spoke],
        [
            _speed(a, b, said.speed[(a, b)])
            for a, b in speeds
            if a in said.index and b in said.index
        ],
        [(name, said.init[name]) for name in names if name in said.init],
        [said.tcp[name] for name in names if name in said.tcp],
        list(dict.fromkeys(plan.hosts[rank] for rank in said.disagree)),
        unlisted,
    )


def _pairs_with_lines(said: ProbeLines) -> list[tuple[str, str]]:
    """The directed links with lines, and their reverse links, in order."""
    ends = {
        (a, b)
        for a, b, _ in said.result
        if a in said.index and b in said.index and a != b
    }
    return sorted(
        ends | {(b, a) for a, b in ends},
        key=lambda pair: (said.index[pair[0]], said.index[pair[1]]),
    )


def _met(a: str, b: str, said: ProbeLines) -> bool:
    """Whether either side of a pair wrote a line of it: a partial probe
    met only some pairs."""
    return any(
        (x, y, kind) in said.result
        for x, y in ((a, b), (b, a))
        for kind in ("opened", "answered")
    )


def _link(a: str, b: str, copies: int, said: ProbeLines) -> LinkState:
    opened, answered = said.got(a, b, "opened"), said.got(a, b, "answered")
    failed = opened != "ok" or (answered != "ok" and said.got(b, a, "opened") == "ok")
    # With one copy, each link is tested once, in one of the phases; the
    # other is "-".
    if copies == 1 and opened == "none" and answered != "none":
        opened, failed = "-", answered != "ok"
    elif copies == 1:
        answered, failed = "-", opened != "ok"
    verdict = Result.FAIL if failed else Result.PASS
    if a not in said.spoke or b not in said.spoke:
        verdict = Result.UNPROVEN
    return LinkState(a, b, verdict, opened, answered, said.text.get((a, b), "-"))


def _number(word: str) -> float:
    m = re.match(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", word.strip())
    return float(m[0]) if m else 0.0


def _speed(source: str, dest: str, f: list[str]) -> Speed:
    """A link's speed line, from its round trip on: RTT BANDWIDTH PINGS
    BURSTS CHUNK LARGE GOT PINGS_LOST (see mpi-hello-pairs). Pings
    answered and no burst lose the burst's messages; GOT is what became of
    the large one. Where a ping was answered late, or never, the link loses
    packets of any size, and what it lost of the larger ones tells nothing
    of their size. A link whose round sent no large message is "unsent"."""
    rtt, bandwidth, pings, bursts, chunk, large, got, pings_lost = (f + [""] * 8)[:8]
    lost = garbled = carried = 0
    if got == "wrong":
        garbled = int(_number(large))
    elif got == "ok":
        carried = int(_number(large))
    elif pings_lost == "1":
        pass
    elif _number(pings) > 0 and bursts == "0":
        lost = int(_number(chunk))
    elif got == "lost":
        lost = int(_number(large))
    return Speed(
        source,
        dest,
        _number(rtt),
        _number(bandwidth),
        lost,
        garbled,
        carried,
        pings_lost == "1",
        got != "unsent",
    )


def _tcp(host: str, f: list[str]) -> TcpCounters | None:
    """A host's TCP counters: RECEIVED SENT RESENT OUT_OF_ORDER, then
    NEEDLESS where the kernel counts it, then its links' FLAPS where sysfs
    shows them."""
    words = [word for word in f if word]
    if not host or len(words) < 4 or not all(word.isdigit() for word in words):
        return None
    counters = TcpCounters(host, *(int(word) for word in words[:5]))
    if len(words) > 5:
        counters.flaps = int(words[5])
    return counters


def evidence_row(link: LinkState) -> Step:
    """A link the probe proved or failed, as evidence for the conclusions:
    a step of index 0, from its sender to its receiver. Wrong bytes are the
    greeting's cause; a link that failed otherwise has none."""
    wrong = "wrong" in (link.opened, link.answered)
    cause = Cause.GREETING if link.verdict == Result.FAIL and wrong else Cause.NONE
    pair = [link.source, link.dest]
    return Step(
        0,
        "link",
        link.verdict,
        cause,
        0.0,
        f"{link.source} -> {link.dest}",
        *pair,
        pair,
    )


def link_evidence(probe: ProbeLinks) -> list[Step]:
    """Every link of the probe that it proved or failed, as evidence."""
    return [
        evidence_row(link) for link in probe.links if link.verdict != Result.UNPROVEN
    ]


def link_finding(link: LinkState) -> str:
    """What one failed link showed (of what its receiver's connection
    showed, only where its sender's was ok: see probe_links)."""
    source, dest = link.source, link.dest
    words = []
    for how, result in (("opened", link.opened), ("answered", link.answered)):
        over = f"over the connection that {source if how == 'opened' else dest} opened"
        if how == "answered" and link.opened != "ok" and words:
            continue
        if result in ("ok", "-"):
            continue
        if result == "no-answer":
            words.append(f"no greeting arrived {over}, within the probe's deadline")
        elif result == "wrong":
            words.append(f"other bytes arrived {over}: {link.text}")
        elif result == "none":
            words.append(
                f"{dest} reported nothing of what came {over} (its rank ended?)"
            )
        else:
            words.append(f"the MPI library reported an error {over}: {link.text}")
    return f"{source} -> {dest}: {'; '.join(words)}"


@dataclass
class ProbeJudgement(Judgement):
    """A probe's verdict, its links, the hosts it gave up on, and those
    whose ranks were stuck in MPI_Init when it was ended (stuck)."""

    probe: ProbeLinks | None = None
    given_up: list[str] = field(default_factory=list)
    stuck: list[str] = field(default_factory=list)
    # The hosts whose ranks died, which made the launcher end the probe,
    # each with how ("signal 9").
    died: dict[str, str] = field(default_factory=dict)


# The partners that greetings into a host, or out of it, must have failed
# with before the probe gives up on it.
GIVE_UP_AFTER = 3


@dataclass
class GiveUp:
    """Reads the probe's lines as they come, and gives up on the hosts cut
    off from the others: no greeting into the host arrived over a
    connection that its sender opened, or none out of it arrived at all,
    from or to GIVE_UP_AFTER partners or more, while as many greetings
    between other hosts did. Such a host costs the probe a slot in each of
    its rounds, and every healthy rank that meets it waits for it: the
    probe is better started again without it, and the host proven apart.
    Hosts whose greetings pass only among themselves, as behind a dead
    switch, are cut off together. It says true once, at the first host cut
    off, and reads no more: what comes while the probe ends says nothing.
    ``given_up`` holds the indices of the hosts, in order. The greetings
    that the probe counted as passed are told by its ``schedule``."""

    hosts: int
    schedule: Schedule | None = None
    copies: int = 1
    after: int = GIVE_UP_AFTER
    given_up: list[int] = field(default_factory=list)
    # The greetings with lines: into and out of each host, those that
    # failed and those that passed; and the pairs that passed.
    _into: dict[int, tuple[set[int], set[int]]] = field(default_factory=dict)
    _out: dict[int, tuple[set[int], set[int]]] = field(default_factory=dict)
    _passed: set[tuple[int, int]] = field(default_factory=set)
    # Each rank's greetings with lines (sender's host, phase), and how many
    # of its slots it has counted: the greetings of those without a line
    # passed, which are told from the schedule only when asked for (over
    # thousands of hosts, they are millions).
    _lines: dict[int, set[tuple[int, str]]] = field(default_factory=dict)
    _slots: dict[int, int] = field(default_factory=dict)

    def __call__(self, line: str) -> bool:
        if self.given_up:
            return False
        at = line.find(tags.PAIR)
        if at < 0:
            at = line.find(tags.PAIRS_PASSED)
            if at >= 0:
                self._take_count(line[at:].split())
            return False
        f = line[at:].split()
        if len(f) < 5 or not (f[1].isdigit() and f[2].isdigit()):
            return False
        a, b = int(f[1]) % self.hosts, int(f[2]) % self.hosts
        self._lines.setdefault(int(f[2]), set()).add((a, f[3]))
        ok = f[4] == "ok"
        # Over a connection that the receiver opened, a greeting proves
        # nothing of connections into it.
        if f[3] == "opened":
            self._into.setdefault(b, (set(), set()))[ok].add(a)
        self._out.setdefault(a, (set(), set()))[ok].add(b)
        if ok:
            self._passed.add((a, b))
        elif self._far(a, self._out) or self._far(b, self._into):
            self.given_up = self._cut_off()
        return bool(self.given_up)

    def _take_count(self, f: list[str]) -> None:
        passes = Passes.parse(f[2:5])
        if self.schedule is not None and passes is not None and f[1].isdigit():
            rank = int(f[1])
            self._slots[rank] = max(self._slots.get(rank, 0), passes.slots)

    def _counted(self, rank: int, slot: int, sender: int, kind: str) -> bool:
        """Whether the rank counted the greeting of that slot as passed."""
        if slot >= self._slots.get(rank, 0):
            return False
        return (sender, kind) not in self._lines.get(rank, set())

    def _passing(self, host: int, way: str) -> set[int]:
        """The partners that greetings passed from, into ``host`` over the
        connections they opened, or to, out of it: those with lines, and
        those its schedule says were counted."""
        table = self._into if way == "into" else self._out
        passing = set(table.get(host, (set(), set()))[True])
        schedule = self.schedule
        if schedule is None or not self._slots:
            return passing
        for slot in range(schedule.slots()):
            partner = schedule.partner(host, slot)
            if partner < 0:
                continue
            for copy in range(self.copies):
                if way == "into":
                    # Only over a connection its sender opened.
                    kind = phase(partner, host, copy)
                    rank, sender = copy * self.hosts + host, partner
                    if kind != "opened":
                        continue
                else:
                    kind = phase(host, partner, copy)
                    rank, sender = copy * self.hosts + partner, host
                if self._counted(rank, slot, sender, kind):
                    passing.add(partner)
        return passing

    def _passed_elsewhere(self, cut: set[int]) -> int:
        """How many greetings between hosts not cut off passed, up to
        ``after``."""
        count = sum(a not in cut and b not in cut for a, b in self._passed)
        schedule = self.schedule
        for rank, slots in self._slots.items():
            host, copy = rank % self.hosts, rank // self.hosts
            if count >= self.after or schedule is None or host in cut:
                continue
            lines = self._lines.get(rank, set())
            for partner, kind in schedule.received(host, copy, slots):
                if partner not in cut and (partner, kind) not in lines:
                    count += 1
                    if count >= self.after:
                        break
        return count

    def _far(self, host: int, table: dict[int, tuple[set[int], set[int]]]) -> bool:
        return len(table.get(host, (set(), set()))[False]) >= self.after

    def _cut_off(self) -> list[int]:
        """The hosts that failed that way, whose greetings of that way that
        passed came from, or went to, each other only."""
        tables = {"into": self._into, "out": self._out}
        far = {
            h: [way for way, table in tables.items() if self._far(h, table)]
            for h in range(self.hosts)
        }
        cut = {h for h, ways in far.items() if ways}
        passing = {(h, way): self._passing(h, way) for h in cut for way in far[h]}
        while True:
            keep = {h for h in cut if any(passing[h, way] <= cut for way in far[h])}
            if keep == cut:
                break
            cut = keep
        return sorted(cut) if self._passed_elsewhere(cut) >= self.after else []


def diagnose_probe(
    plan: Plan, end: End, split: Split, stall: float, partial: bool = False
) -> ProbeJudgement:
    """Judges a launch of the pair probe, as diagnose_group judges a group:
    "pass -", "FAIL placement", "FAIL start" (it never ran its rounds: a
    rank never started, or no rank wrote a line) or "FAIL links"."""
    group = GroupReading(plan, end, split, plan_launcher(plan))
    diagnose_placement(group)
    died = _died(plan, end, split)
    # Any end but one by itself without error, or after every rank's last
    # line, may have cut rounds short.
    ended_well = end.ended == Ended.GRACE or (end.ended, end.status) == (Ended.SELF, 0)
    cut_short = died is not None or not ended_well
    probe = probe_links(plan, split, partial, cut_short)
    findings = group.findings
    nprocs = plan.nprocs
    stdouts = [split.stdout(rank) for rank in range(nprocs)]
    stuck: list[str] = []
    if end.ended == Ended.STALLED:
        waiting = [
            rank
            for rank, out in enumerate(stdouts)
            if not any(line.startswith(tags.PAIRS_JOINED) for line in out.split("\n"))
        ]
        stuck = list(dict.fromkeys(plan.hosts[rank] for rank in waiting))
        findings.append(
            f"{len(waiting)} of {nprocs} ranks had not left MPI_Init well after the "
            f"first had ({stall:g} s, or as long as the first took), and the check ended "
            f"the probe: they are stuck in it, on {listed(stuck)}"
        )
        # The rounds that the end cut short: nothing of them is known.
        probe.links = [
            replace(link, verdict=Result.UNPROVEN) if _unreported(link) else link
            for link in probe.links
        ]
    dead_hosts: dict[str, str] = {}
    if died:
        for member in died:
            dead_hosts.setdefault(member.host, member.how)
        findings.append(
            f"a rank of the probe died without leaving MPI: {killed_words(died)}, "
            f"and {ended_after_death(end, 'the probe')}; look at what ended it there "
            f"({death_hint(dead_hosts.values())}). The rounds it had not run are not "
            "known"
        )
        probe.links = [
            _unknown_after_death(link, set(dead_hosts)) for link in probe.links
        ]
        # The ranks that had written nothing yet were cut short by the
        # death, not stuck in the MPI library.
        probe.silent = []
    elif _ended_as_on_a_signal(plan, end):
        findings.append(unnamed_death(end.status or 0, "the probe"))
    # What the MPI library said on the other hosts, once a rank died, is
    # of their connections to it (refused, reset): only what it said on
    # the dead rank's host may tell why it died.
    only = None
    if died:
        pairs = zip(plan.hosts, plan.names)
        only = {word for pair in pairs if pair[0] in dead_hosts for word in pair}
    if group.misplaced:
        return ProbeJudgement(Result.FAIL, Cause.PLACEMENT, findings, probe)
    ran = any(
        line.startswith((tags.PAIR, tags.PAIRS_PASSED))
        for out in stdouts
        for line in out.split("\n")
    )
    if group.not_started or not ran:
        hosts: list[str] = []
        for rank in group.not_started:
            if plan.hosts[rank] not in hosts:
                hosts.append(plan.hosts[rank])
        where = f": it never started on {listed(hosts)}" if hosts else ""
        findings.append(f"the probe did not run its rounds{where}")
        if not died:
            diagnose_launcher_words(group)
        findings += library_words(split, only)
        return ProbeJudgement(
            Result.FAIL, Cause.START, findings, probe, died=dead_hosts
        )
    failed = [link for link in probe.links if link.verdict == Result.FAIL]
    findings += [link_finding(link) for link in failed]
    if probe.silent:
        whose = "their" if len(probe.silent) > 1 else "its"
        findings.append(
            f"{listed(probe.silent)}: {whose} ranks wrote nothing, stuck in the MPI "
            "library from the start (a rank that cannot connect to another stalls "
            f"MPICH so, and Open MPI 5.0 too), so none of {whose} links is known; they "
            "are tested again below"
        )
    if probe.disagree:
        findings.append(
            f"{listed(probe.disagree)}: the probe's counts of the greetings that "
            "passed there are not of the rounds the check expects, so those "
            "greetings are not known: is mpi-hello-pairs there of another version "
            "than the check? Install the same version on every host"
        )
    said = library_words(split, only)
    if failed or probe.silent or stuck or probe.disagree or died:
        return ProbeJudgement(
            Result.FAIL,
            Cause.LINKS,
            findings + said,
            probe,
            stuck=stuck,
            died=dead_hosts,
        )
    return ProbeJudgement(Result.WARN if said else Result.PASS, Cause.NONE, said, probe)


def _died(plan: Plan, end: End, split: Split) -> list[Member] | None:
    """The ranks that the launcher reports dead, named by their planned
    hosts, where it ended the probe by itself before its time limit, or
    said so before it and went on until the check ended it: a rank killed
    (the kernel's out-of-memory killer, a crash) ends every launch. None
    where it reports none, or a host that is no planned one."""
    if end.ended == Ended.DIED:
        if int(end.died or 0) >= plan.limit:
            return None
    elif not _ended_itself_in_time(plan, end) or not end.status:
        return None
    members = []
    for member in members_died(split):
        if member.rank is not None and 0 <= member.rank < plan.nprocs:
            host = plan.hosts[member.rank]
        elif member.host in plan.hosts or member.host in plan.names:
            names = plan.hosts if member.host in plan.hosts else plan.names
            host = plan.hosts[names.index(member.host)]
        else:
            return None
        members.append(replace(member, host=host))
    return members or None


def _ended_itself_in_time(plan: Plan, end: End) -> bool:
    """The launcher ended the probe by itself, before its time limit: at
    its limit, it kills what still runs."""
    return end.ended == Ended.SELF and int(end.seconds or 0) < plan.limit


def _ended_as_on_a_signal(plan: Plan, end: End) -> bool:
    """The launcher ended the probe by itself, in time, with 128 + N: as a
    process that signal N ended."""
    return _ended_itself_in_time(plan, end) and 128 < (end.status or 0) < 160


def _unknown_after_death(link: LinkState, dead: set[str]) -> LinkState:
    """A link of a probe that a rank's death ended is not known where
    neither end reported it (its rounds were cut short), nor where it
    failed into or out of the dead host, whose death explains that."""
    touches = link.source in dead or link.dest in dead
    if _unreported(link) or (touches and link.verdict == Result.FAIL):
        return replace(link, verdict=Result.UNPROVEN)
    return link


def _unreported(link: LinkState) -> bool:
    """A link of which neither end wrote a line."""
    return link.verdict == Result.FAIL and {link.opened, link.answered} <= {"none", "-"}

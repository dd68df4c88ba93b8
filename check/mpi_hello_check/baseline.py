"""Each directed link held to its own past (--baseline): its bandwidth and
round trip in this run against their medians over the runs of a history.
A run judged alone sees only what stands out among its own links; against
its past, a link or a host that has grown slower shows, and so does a
change that slowed every link alike, which is said once.

How far from its past a link may be is the tolerance: three times the
spread that the history itself shows from run to run (the median, over the
links, of each link's median absolute deviation from its median, as a
share of it, scaled to a standard deviation), and never less than a floor:
a quarter of the bandwidth, and the round trip once again (twice as long),
as a round trip of a tenth of a millisecond doubles under a busy host's
load. A noisy history widens it; one run alone gives the floor.

A link of a history is held to it once it is in three of its runs, so that
a history's first runs never hold a link to one measurement; a record
given alone is the past of each of its links."""

from __future__ import annotations

from dataclasses import dataclass, field
from statistics import median

from .records import RunRecord, Speed

BANDWIDTH_FLOOR = 0.25
BANDWIDTH_AT_MOST = 0.75
ROUND_TRIP_FLOOR = 1.0
ROUND_TRIP_AT_MOST = 4.0
# A median absolute deviation as a standard deviation of a normal spread.
_MAD_TO_SIGMA = 1.4826
# The share of links slower than the past by half the tolerance that make
# a change of the whole cluster, rather than of some of its hosts.
WHOLE_SHARE = 0.9
# The runs that a link needs in the history for its spread to count.
SPREAD_RUNS = 3
NAMED_AT_MOST = 10

Link = tuple[str, str]


@dataclass
class Past:
    """What the history holds of each directed link: its bandwidths and
    round trips, a value a run; and when its runs started."""

    bandwidths: dict[Link, list[float]] = field(default_factory=dict)
    round_trips: dict[Link, list[float]] = field(default_factory=dict)
    started: list[str] = field(default_factory=list)
    # The runs a link needs in it to be held to them: one where the
    # baseline is a record, SPREAD_RUNS where it is a history, whose first
    # runs would hold each link to one measurement.
    least: int = 1

    @property
    def hosts(self) -> set[str]:
        return {host for link in self.bandwidths for host in link}

    def span(self) -> str:
        """When its runs were, as the verdict says it."""
        days = sorted(s[:10] for s in self.started if s)
        runs = f"{len(self.started)} run{'s' if len(self.started) != 1 else ''}"
        if not days:
            return runs
        if days[0] == days[-1]:
            return f"{runs} of {days[0]}"
        return f"{runs} from {days[0]} to {days[-1]}"


def past_of(records: list[RunRecord], least: int = 1) -> Past:
    """The links' measurements over the runs, those of runs that went to
    their end; a link that did not answer in a run has no measure of it."""
    past = Past(least=least)
    for record in records:
        if record.interrupted or record.error or not record.speeds:
            continue
        past.started.append(record.session.started)
        for speed in record.speeds:
            if speed.bandwidth > 0:
                link = (speed.source, speed.dest)
                past.bandwidths.setdefault(link, []).append(speed.bandwidth)
                past.round_trips.setdefault(link, []).append(speed.rtt)
    return past


def tolerance(values: dict[Link, list[float]], floor: float, at_most: float) -> float:
    """How far from its median a link may be, by the history's own spread
    (see the module's text)."""
    spreads = [
        median(abs(v - median(runs)) for v in runs) / median(runs)
        for runs in values.values()
        if len(runs) >= SPREAD_RUNS and median(runs) > 0
    ]
    spread = median(spreads) if spreads else 0.0
    return min(at_most, max(floor, 3 * _MAD_TO_SIGMA * spread))


@dataclass
class Held:
    """What holding a run's links to their past found: the findings, the
    hosts and links named, the links held and those new to the baseline,
    and the tolerances used."""

    findings: list[str] = field(default_factory=list)
    named: list[str] = field(default_factory=list)
    held: int = 0
    new_hosts: list[str] = field(default_factory=list)
    new_links: int = 0
    bandwidth_tolerance: float = BANDWIDTH_FLOOR
    round_trip_tolerance: float = ROUND_TRIP_FLOOR
    shift: float = 1.0

    @property
    def slower(self) -> bool:
        return bool(self.named) or self.shift != 1.0


def _percent(share: float) -> str:
    return f"{round(100 * share)}%"


def _listed(names: list[str]) -> str:
    shown = ", ".join(names[:NAMED_AT_MOST])
    more = len(names) - NAMED_AT_MOST
    return f"{shown} and {more} more" if more > 0 else shown


def hold_to_past(speeds: list[Speed], past: Past, hosts: list[str]) -> Held:
    """This run's links held to their past (see the module's text). A change
    that slowed nine links in ten is said once, and the links are then held
    to their past slowed alike, so that a host slower still stands out."""
    held = Held(
        bandwidth_tolerance=tolerance(
            past.bandwidths, BANDWIDTH_FLOOR, BANDWIDTH_AT_MOST
        ),
        round_trip_tolerance=tolerance(
            past.round_trips, ROUND_TRIP_FLOOR, ROUND_TRIP_AT_MOST
        ),
    )
    known = past.hosts
    held.new_hosts = [h for h in hosts if h not in known]
    ratios: dict[Link, float] = {}
    trips: dict[Link, float] = {}
    for speed in speeds:
        link = (speed.source, speed.dest)
        if len(past.bandwidths.get(link, [])) < past.least:
            held.new_links += speed.source in known and speed.dest in known
            continue
        before = median(past.bandwidths[link])
        if speed.bandwidth > 0 and before > 0:
            ratios[link] = speed.bandwidth / before
        trip_before = median(past.round_trips[link])
        if speed.rtt > 0 and trip_before > 0:
            trips[link] = speed.rtt / trip_before
    held.held = len(ratios)
    if not ratios:
        return held
    tol = held.bandwidth_tolerance
    slowed = sum(r < 1 - tol / 2 for r in ratios.values())
    if len(ratios) >= 2 and slowed >= WHOLE_SHARE * len(ratios):
        held.shift = median(ratios.values())
        held.findings.append(
            f"every link is {_percent(1 - held.shift)} slower than the baseline of "
            f"{past.span()} ({slowed} of {len(ratios)} directed links slower by "
            f"more than {_percent(tol / 2)}): a change to the whole cluster (a driver, "
            "a setting, a firmware), not to some of its hosts"
        )
    # Each link against its past as this run measured the others, where
    # they moved by less than the tolerance: a machine or a network busier
    # than in the history's runs slows every link somewhat, which over
    # thousands of links would put the tail of their spread past it (a
    # healthy run of 64 test hosts on a busy machine: 410 of 4032). A
    # larger move is the whole cluster's, said above, or that of the many
    # hosts it names.
    middle = median(ratios.values())
    scale = held.shift if held.shift != 1.0 else middle if middle >= 1 - tol else 1.0
    ratios = {link: r / scale for link, r in ratios.items()}
    held.findings += _slow_hosts(held, ratios, trips, past)
    held.findings += _slow_links(held, ratios, trips)
    return held


def _spread(values: list[float]) -> float:
    """Three standard deviations of the values about their median, by
    their median absolute deviation."""
    middle = median(values)
    return 3 * _MAD_TO_SIGMA * median(abs(v - middle) for v in values)


def _widened(tolerance: float, values: list[float], at_most: float) -> float:
    """A tolerance widened to the spread of ``values``, up to ``at_most``."""
    return min(at_most, max(tolerance, _spread(values or [1.0])))


def _loosened_by_this_run(
    held: Held, ratios: dict[Link, float], trips: dict[Link, float]
) -> tuple[float, float]:
    """The tolerances of a single link: where this run measured its links
    more loosely than the history did (a busy machine, links measured for a
    few milliseconds each over thousands of them), widened to this run's
    own spread of their ratios to the past, so that a link is named only
    where it stands out of this run's links too. A host's median over its
    links varies far less, and keeps the history's."""
    return (
        _widened(held.bandwidth_tolerance, list(ratios.values()), BANDWIDTH_AT_MOST),
        _widened(held.round_trip_tolerance, list(trips.values()), ROUND_TRIP_AT_MOST),
    )


def _slow_hosts(
    held: Held, ratios: dict[Link, float], trips: dict[Link, float], past: Past
) -> list[str]:
    """The hosts whose links, out of them or into them, are slower than
    their past: the median of those links, so that one slow partner does
    not name a host. Where this run's hosts spread more about their past
    than the history's links do, the tolerance widens to their spread."""
    ends = sorted({host for link in ratios for host in link})
    sides = {
        (host, side): [r for link, r in ratios.items() if link[side] == host]
        for host in ends
        for side in (0, 1)
    }
    medians = [median(values) for values in sides.values() if len(values) >= 2]
    tol = _widened(held.bandwidth_tolerance, medians, BANDWIDTH_AT_MOST)
    trip_tol = held.round_trip_tolerance
    found = []
    baseline = "its own past" if held.shift == 1.0 else "its past, slowed as every link"
    for host in ends:
        ways = []
        for way, side in (("out of it", 0), ("into it", 1)):
            mine = sides[(host, side)]
            if len(mine) >= 2 and median(mine) < 1 - tol:
                ways.append(
                    f"the bandwidth {way} is {_percent(1 - median(mine))} below "
                    f"{baseline} (the median of its {len(mine)} links)"
                )
        mine = [r for link, r in trips.items() if host in link]
        if len(mine) >= 2 and median(mine) > 1 + trip_tol:
            ways.append(
                f"its round trips take {median(mine):.1f} times as long as in its past"
            )
        if ways:
            held.named.append(host)
            found.append(
                f"{host}: {'; '.join(ways)}, by the baseline of {past.span()}, beyond "
                f"the tolerance of {_percent(tol)} (a cable, a port or a setting "
                "that changed?)"
            )
    return found


def _slow_links(
    held: Held, ratios: dict[Link, float], trips: dict[Link, float]
) -> list[str]:
    """The links whose bandwidth is below their past, between hosts that
    are not, with their round trip where it is beyond its own: a single
    link's round trip of a tenth of a millisecond, alone, is what a busy
    host stretches most (a healthy run of 64 busy test hosts: 88 times
    as long), and is held to the past in its hosts' medians only."""
    tol, trip_tol = _loosened_by_this_run(held, ratios, trips)
    slow = [
        link
        for link in ratios
        if not set(link) & set(held.named) and ratios[link] < 1 - tol
    ]
    found = []
    for source, dest in slow[:NAMED_AT_MOST]:
        ratio, trip = ratios[(source, dest)], trips.get((source, dest), 1.0)
        said = [f"its bandwidth is {_percent(1 - ratio)} below its past"]
        if trip > 1 + trip_tol:
            said.append(f"its round trip takes {trip:.1f} times as long")
        found.append(f"{source} -> {dest}: {' and '.join(said)}")
    if len(slow) > NAMED_AT_MOST:
        found.append(
            f"and {len(slow) - NAMED_AT_MOST} more links slower than their past"
        )
    for link in slow:
        held.named += [h for h in link if h not in held.named]
    return found


def summary(held: Held, past: Past) -> tuple[str, list[str]]:
    """The step's name, and what it says of the links and hosts that are
    new to the baseline, which are never called slow for it."""
    name = (
        f"baseline: {held.held} directed links held to their past over "
        f"{past.span()}"
    )
    if len(past.started) < past.least:
        return (
            f"baseline: {past.span()} so far; the links are held to their past from "
            f"{past.least} runs",
            [],
        )
    notes = []
    if held.new_hosts:
        notes.append(
            f"new to the baseline: {_listed(held.new_hosts)}; their links are held to no "
            "past"
        )
    if held.new_links:
        notes.append(
            f"{held.new_links} directed links are new to the baseline, or in fewer "
            f"than {past.least} of its runs"
        )
    if not held.slower:
        notes = [
            f"no link or host is slower than its past beyond the tolerance of "
            f"{_percent(held.bandwidth_tolerance)} of the bandwidth and "
            f"{_percent(held.round_trip_tolerance)} of the round trip"
        ] + notes
    return name, notes


def links_in_common(past: Past, hosts: list[str]) -> int:
    """The links of the baseline between hosts of this run."""
    names = set(hosts)
    return sum(1 for a, b in past.bandwidths if a in names and b in names)

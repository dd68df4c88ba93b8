"""The probe's links that passed without a line of their own (``Unlisted``):
every directed link that its schedule met and that is not listed. Over
thousands of hosts they are millions, which the check counts rather than
holds; these make them one by one, for what draws every link (the page,
links.csv, the metrics, the history), and count them host by host, as
evidence for the conclusions."""

from __future__ import annotations

from typing import Iterator

from .records import LinkState, Unlisted
from .schedule import Schedule
from .states import Result


def met_pairs(schedule: Schedule) -> set[tuple[int, int]] | None:
    """The pairs of hosts (lower first) that the schedule meets; None for
    the whole schedule, which meets every pair."""
    if not schedule.quick and not schedule.chosen:
        return None
    pairs = set()
    for slot in range(schedule.slots()):
        for host in range(schedule.hosts):
            partner = schedule.partner(host, slot)
            if partner > host:
                pairs.add((host, partner))
    return pairs


def passed_link(source: str, dest: str, opener: bool, copies: int) -> LinkState:
    """A link that passed: with two copies, over both connections; with
    one, over the connection that its sender opened where it is the lower
    host (``opener``), else over the one its receiver opened."""
    if copies == 2:
        return LinkState(source, dest, Result.PASS, "ok", "ok", "-")
    if opener:
        return LinkState(source, dest, Result.PASS, "ok", "-", "-")
    return LinkState(source, dest, Result.PASS, "-", "ok", "-")


def every_link(
    listed: list[LinkState], unlisted: Unlisted | None
) -> Iterator[LinkState]:
    """Every link: those listed, and among them, in the order of the
    probe's hosts, each that passed unlisted."""
    if unlisted is None:
        yield from listed
        return
    hosts = unlisted.hosts
    met = met_pairs(Schedule.parse(len(hosts), unlisted.schedule))
    by_pair = {(link.source, link.dest): link for link in listed}
    for i, source in enumerate(hosts):
        for j, dest in enumerate(hosts):
            if i == j:
                continue
            link = by_pair.pop((source, dest), None)
            if link is not None:
                yield link
            elif met is None or (min(i, j), max(i, j)) in met:
                yield passed_link(source, dest, i < j, unlisted.copies)
    # Listed links between other hosts (a probe's that gave up on them).
    yield from by_pair.values()


def unlisted_passes(
    listed: list[LinkState], unlisted: Unlisted | None
) -> dict[str, list[int]]:
    """How many links into and out of each host passed unlisted: of the
    partners the schedule met it with, those whose links are not listed."""
    if unlisted is None or not unlisted.count:
        return {}
    hosts = unlisted.hosts
    met = met_pairs(Schedule.parse(len(hosts), unlisted.schedule))
    if met is None:
        partners = {host: len(hosts) - 1 for host in hosts}
    else:
        partners = {host: 0 for host in hosts}
        for i, j in met:
            partners[hosts[i]] += 1
            partners[hosts[j]] += 1
    into = dict(partners)
    out = dict(partners)
    for link in listed:
        into[link.dest] = into.get(link.dest, 0) - 1
        out[link.source] = out.get(link.source, 0) - 1
    return {h: [into[h], out[h]] for h in hosts if into[h] or out[h]}


def add_passes(total: dict[str, list[int]], more: dict[str, list[int]]) -> None:
    """Adds the counts of another probe's links that passed unlisted."""
    for host, (into, out) in more.items():
        counts = total.setdefault(host, [0, 0])
        counts[0] += into
        counts[1] += out

"""Judging the pre-flight's connections between hosts: each visit connected
into the four hosts heard from before it, so that each host has up to
eight links, four into it and four out of it, with hosts that arrived near
it.

A failed link blames neither end alone. A link that got through puts its
hosts on one side, one that failed on two: the hosts that most links put
apart from most of the others are kept out (a block behind a switch cut
off from the others, whose hosts reach each other). Then a host is kept
out where the links that fail around it say it is the one: three in four
of its own, or all those into it, or all those out of it, two at least.
Hosts are taken the most failed first, and the links a host kept out
explains say nothing more of the hosts at their other ends: so a healthy
host between two that are cut off is not kept out with them. Where three
in four links fail, or the links part the hosts in halves, or half of them
would be kept out, the test is not believed: the hosts may reach each other at other addresses than those
they reach this machine from."""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass, field

from .connections import Said, worded
from .judge.text import listed


@dataclass(frozen=True)
class Link:
    """One visit's connection into another host's port: "ok", or why not."""

    source: str
    target: str
    result: str

    def failed(self) -> bool:
        return self.result != "ok"


@dataclass
class Verdict:
    """The hosts kept out, each with its finding and the hosts that could
    not reach it (or that it could not reach), the best first to prove it
    with; and what is said once where the test is not believed."""

    kept_out: dict[str, str] = field(default_factory=dict)
    partners: dict[str, list[str]] = field(default_factory=dict)
    note: str = ""


def links_tried(
    peers: dict[str, list[str]], said: dict[str, Said], skip: set[str]
) -> list[Link]:
    """The links whose ends are both in question (none in ``skip``), with
    what the visit that tried each said of it."""
    links = []
    for source, targets in peers.items():
        told = said.get(source)
        if told is None or source in skip:
            continue
        for offset, target in enumerate(targets):
            result = told.peers[offset] if offset < len(told.peers) else "-"
            if target not in skip and result != "-":
                links.append(Link(source, target, result))
    return links


def blamed(host: str, links: list[Link]) -> bool:
    """Whether the links still in question around ``host`` say it is the
    one that fails: two at least, and three in four of them, or every one
    into it, or every one out of it."""
    failed = [l for l in links if l.failed()]
    if len(failed) < 2:
        return False
    into = [l for l in links if l.target == host]
    out = [l for l in links if l.source == host]
    return (
        4 * len(failed) >= 3 * len(links)
        or (len(into) >= 2 and all(l.failed() for l in into))
        or (len(out) >= 2 and all(l.failed() for l in out))
    )


def cut_off(around: dict[str, list[Link]], local: str) -> list[str] | None:
    """The hosts cut off from most of the others, as behind a switch whose
    hosts reach each other and none of the others: a link that got through
    puts its two hosts on one side, one that failed on two. Starting from
    every host on the others' side, a host changes sides while more of its
    links agree with the other side, until none does (each change makes
    fewer links disagree). Those apart, where they are fewer than half, and
    each with a failed link, are cut off; where they are half or more,
    neither side is the others (None). This machine (``local``, where it
    is one of them) is on neither side: it may reach every host, as the
    launcher does."""
    links = {
        h: [l for l in own if local not in (l.source, l.target)]
        for h, own in around.items()
        if h != local
    }
    apart: set[str] = set()
    changed = True
    while changed:
        changed = False
        for host, own in links.items():
            votes = 0
            for link in own:
                other = link.target if link.source == host else link.source
                votes += 1 if link.failed() != (other in apart) else -1
            if (votes > 0) != (host in apart) and votes != 0:
                apart ^= {host}
                changed = True
    if 2 * len(apart) >= len(links):
        return None
    return sorted(h for h in apart if any(l.failed() for l in links[h]))


def finding(host: str, failed: list[Link], here: str, addresses: dict[str, str]) -> str:
    """What a host kept out is told of: the links that fail, by way and
    reason."""
    groups: dict[tuple[str, str], list[str]] = defaultdict(list)
    for link in failed:
        if link.target == host:
            groups[("into", link.result)].append(link.source)
        else:
            other = link.target
            where = f" ({addresses[other]})" if addresses.get(other) else ""
            groups[("out", link.result)].append(other + where)
    parts = [
        f"{'into' if way == 'into' else 'out of'} {host} "
        f"{'from' if way == 'into' else 'to'} {listed(others)} {worded(result)}"
        for (way, result), others in groups.items()
    ]
    ways = {way for way, _ in groups}
    what = {
        frozenset({"into"}): f"connections into {host} from other hosts fail",
        frozenset({"out"}): f"connections out of {host} to other hosts fail",
    }.get(frozenset(ways), f"connections between {host} and other hosts fail")
    return (
        f"{host}: {what}: {'; '.join(parts)}, while those between {host} and {here}, "
        f"where the check runs, got through. The ranks connect to each other: a "
        f"firewall on {host}, or a switch it is cut off behind?"
    )


def judge(
    peers: dict[str, list[str]],
    said: dict[str, Said],
    skip: set[str],
    here: str,
    addresses: dict[str, str],
    local: str = "",
) -> Verdict:
    """Hosts kept out for their connections with other hosts: ``peers``
    holds the hosts each visit connected into, ``said`` what each visit
    said, ``skip`` the hosts already kept out or not tested, ``local``
    this machine where it is one of them."""
    links = links_tried(peers, said, skip)
    failed = [l for l in links if l.failed()]
    if not failed:
        return Verdict()
    not_believed = Verdict(
        note=(
            f"connections between the hosts failed in the pre-flight ({len(failed)} "
            f"of {len(links)} tried), while those with this machine got through: do "
            "the hosts reach each other at the addresses they reach this machine "
            "from? No host is kept out for it; the groups show what it fails"
        )
    )
    # A block cut off fails at most about half of the links, more among
    # few hosts, each tried by most of the others.
    if 4 * len(failed) > 3 * len(links):
        return not_believed
    around: dict[str, list[Link]] = defaultdict(list)
    for link in links:
        around[link.source].append(link)
        around[link.target].append(link)
    verdict = Verdict()
    explained: set[Link] = set()

    def keep_out(host: str, links: list[Link]) -> None:
        own = [l for l in links if l.failed()]
        explained.update(links)
        verdict.kept_out[host] = finding(host, own, here, addresses)
        verdict.partners[host] = [
            l.target if l.source == host else l.source for l in own
        ]

    apart = cut_off(around, local)
    if apart is None:
        return not_believed
    for host in apart:
        keep_out(host, around[host])
    while True:
        left = {
            h: [l for l in ls if l not in explained]
            for h, ls in around.items()
            if h not in verdict.kept_out
        }
        candidates = [h for h, ls in left.items() if blamed(h, ls)]
        if not candidates:
            break
        host = max(candidates, key=lambda h: (sum(l.failed() for l in left[h]), h))
        keep_out(host, left[host])
    if 2 * len(verdict.kept_out) >= len(around):
        return not_believed
    failures = {h: sum(l.failed() for l in ls) for h, ls in around.items()}
    clean = sorted(h for h, count in failures.items() if count == 0)
    for host, partners in verdict.partners.items():
        fit = [p for p in partners if p not in verdict.kept_out]
        fit.sort(key=lambda p: failures[p])
        verdict.partners[host] = fit + [h for h in clean if h not in fit]
    return verdict

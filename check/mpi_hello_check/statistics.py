"""The speeds that the probe measured, judged against the cluster itself.

A link is slow whose bandwidth is below the median by more than the slow
factor, or whose round trip is above it by more (and by a millisecond: the
factor alone would call tiny times slow). A host is slow where at least two
of its links out of it, or into it, are, and half of them. Hosts that share
cores, as test hosts often do, measure each other's load as much as their
links: a slow link that no slow host explains counts only where it was slow
again when measured alone, and a slow host only where its slowest link was,
if that was measured (and, if it was not, where another slow host's was)."""

from __future__ import annotations

from dataclasses import dataclass, field

from .records import Speed, TcpCounters


def median(values: list[float]) -> float:
    """The higher middle value, 0 where there are none."""
    if not values:
        return 0.0
    return sorted(values)[len(values) // 2]


def median_word(words: list[str]) -> str:
    """The higher middle of numbers as they were written."""
    if not words:
        return "0"
    return sorted(words, key=float)[len(words) // 2]


def mb(bandwidth: float) -> str:
    return f"{bandwidth / 1e6:.1f} MB/s"


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms"


@dataclass
class _Links:
    speeds: list[Speed]
    factor: float
    bandwidth: float
    rtt: float
    why: list[str] = field(default_factory=list)
    worse: list[float] = field(default_factory=list)
    unexplained: set[int] = field(default_factory=set)
    by: dict[int, str] = field(default_factory=dict)
    slow_hosts: set[str] = field(default_factory=set)

    def slowness(self, bandwidth: float, trip: float) -> str:
        """Why a link is slow, or "". A bandwidth of 0 is none measured
        (the pings went unanswered); one whose bursts went unanswered is
        what they moved in the time waited for them, and slow."""
        why = ""
        if bandwidth > 0 and bandwidth * self.factor < self.bandwidth:
            why = mb(bandwidth)
        if trip > self.rtt * self.factor and trip > self.rtt + 0.001:
            why += (", " if why else "") + f"{ms(trip)} a round trip"
        return why

    def measure(self) -> None:
        for k, s in enumerate(self.speeds):
            self.why.append(self.slowness(s.bandwidth, s.rtt))
            self.worse.append(
                (self.bandwidth / s.bandwidth if s.bandwidth > 0 else 0)
                + s.rtt / (self.rtt if self.rtt > 0 else 1)
            )
            if self.why[k]:
                self.unexplained.add(k)

    def attribute(self) -> None:
        """A host is slow where at least two of the slow links out of it,
        or into it, that no host named before explains, are, and half of
        all its links that way. The host with the most such links is named
        first, and explains them: a slow host makes its partners look slow
        too, and these are not named after it for the links they share
        with it."""
        out: dict[str, int] = {}
        into: dict[str, int] = {}
        for s in self.speeds:
            out[s.source] = out.get(s.source, 0) + 1
            into[s.dest] = into.get(s.dest, 0) + 1
        hosts = set(out) | set(into)
        while True:
            so: dict[str, int] = {}
            si: dict[str, int] = {}
            for k in self.unexplained:
                so[self.speeds[k].source] = so.get(self.speeds[k].source, 0) + 1
                si[self.speeds[k].dest] = si.get(self.speeds[k].dest, 0) + 1
            best, most = "", 0
            for h in sorted(hosts):
                o, i = so.get(h, 0), si.get(h, 0)
                if not (
                    (o >= 2 and 2 * o >= out.get(h, 0))
                    or (i >= 2 and 2 * i >= into.get(h, 0))
                ):
                    continue
                if o + i > most:
                    best, most = h, o + i
            if not best:
                return
            self.slow_hosts.add(best)
            for k in list(self.unexplained):
                if best in (self.speeds[k].source, self.speeds[k].dest):
                    self.by[k] = best
                    self.unexplained.discard(k)

    def confirm(self, again: dict[tuple[str, str], str]) -> None:
        """Where one of the links that a slow host explains was measured
        alone, the host is slow only where such a link was slow again: the
        load of the hosts that share cores can slow every link into one of
        them for a moment. The slow hosts not measured alone (only the
        first few are) stand where one of those measured held, and fall
        with them where none did: the same load slowed them all."""
        tried, held = set(), set()
        for k, h in self.by.items():
            key = (self.speeds[k].source, self.speeds[k].dest)
            if key not in again:
                continue
            tried.add(h)
            if again[key]:
                held.add(h)
        if tried and not held:
            self.slow_hosts.clear()
        self.slow_hosts -= tried - held


def _links(speeds: list[Speed], factor: float) -> _Links:
    links = _Links(
        speeds,
        factor,
        median([s.bandwidth for s in speeds]),
        median([s.rtt for s in speeds]),
    )
    links.measure()
    links.attribute()
    return links


def speed_candidates(speeds: list[Speed], factor: float) -> list[tuple[str, str]]:
    """The links to measure again alone, the most telling first: the
    slowest link of each slow host, then the links that no slow host
    explains, slowest first."""
    links = _links(speeds, factor)
    first: dict[str, int] = {}
    for k, h in links.by.items():
        if h not in first or links.worse[k] > links.worse[first[h]]:
            first[h] = k
    ranked = [(links.worse[k] + 1e15, k) for k in first.values()]
    ranked += [(links.worse[k], k) for k in links.unexplained]
    ranked.sort(key=lambda item: -item[0])
    return [(speeds[k].source, speeds[k].dest) for _, k in ranked]


@dataclass
class SpeedJudgement:
    bandwidth_mb: str
    rtt_ms: str
    findings: list[str]
    named: list[str]
    slow_links: list[tuple[str, str]]


def judge_speeds(
    speeds: list[Speed],
    factor: float,
    factor_words: str,
    alone: list[Speed] | None = None,
    inits: list[tuple[str, str]] | None = None,
    entries: list[tuple[str, str]] | None = None,
) -> SpeedJudgement:
    """The slow links, the slow hosts, and the hosts slow to enter
    (``entries``, seconds as written) or to start MPI (``inits``), of what
    the probe measured; ``alone`` is what was measured again apart from
    the load of the others."""
    links = _links(speeds, factor)
    again = {
        (s.source, s.dest): links.slowness(s.bandwidth, s.rtt) for s in alone or []
    }
    links.confirm(again)
    findings: list[str] = []
    named: list[str] = []
    slow_links: list[tuple[str, str]] = []
    listed: list[str] = []
    slow_speeds: list[Speed] = []
    for k, s in enumerate(speeds):
        why = links.why[k]
        if not why:
            continue
        if not (k in links.by and links.by[k] in links.slow_hosts):
            if not again.get((s.source, s.dest)):
                continue
            why += f"; alone: {again[(s.source, s.dest)]}"
        slow_links.append((s.source, s.dest))
        slow_speeds.append(s)
        if len(slow_links) <= 10:
            listed.append(f"{s.source} -> {s.dest} ({why})")
    slow = len(slow_links)
    at = links_at_hosts(slow_speeds)
    if slow:
        text = "; ".join(listed) + (f"; and {slow - 10} more" if slow > 10 else "")
        findings.append(
            f"{slow} slow links (bandwidth below 1/{factor_words} of the median "
            f"{mb(links.bandwidth)}, or a round trip above {factor_words} times the median "
            f"{ms(links.rtt)}): {text}"
        )
        for h in sorted(at):
            if h not in links.slow_hosts:
                continue
            if at[h] == slow:
                findings.append(
                    f"every slow link has {h} at one end: its link, or its switch port?"
                )
            else:
                findings.append(
                    f"{h} is at one end of {at[h]} of the {slow} slow links: its link, or its "
                    "switch port?"
                )
            named.append(h)
    entry = median_word([seconds for _, seconds in entries or []])
    for host, seconds in entries or []:
        if float(seconds) > float(entry) * factor and float(seconds) > float(entry) + 1:
            findings.append(
                f"entering {host} took {seconds} s, against a median of {entry} s: is its ssh "
                "server looking up names that do not resolve (UseDNS, GSSAPIAuthentication)?"
            )
            named.append(host)
    init = float(median_word([seconds for _, seconds in inits or []]))
    for host, seconds in inits or []:
        if float(seconds) > init * factor and float(seconds) > init + 1:
            findings.append(
                f"MPI_Init took {float(seconds):.1f} s on {host}, against a median of "
                f"{init:.1f} s: is the host busy, or its file system slow to load the MPI "
                "libraries?"
            )
            named.append(host)
    return SpeedJudgement(
        f"{links.bandwidth / 1e6:.1f}",
        f"{links.rtt * 1e3:.2f}",
        findings,
        named,
        slow_links,
    )


@dataclass
class LossJudgement:
    findings: list[str]
    named: list[str]
    lossy: list[tuple[str, str]]
    carried: int
    largest: int


def is_lossy(speed: Speed) -> bool:
    return bool(speed.lost or speed.garbled)


def judge_losses(
    speeds: list[Speed], alone: list[Speed] | None = None
) -> LossJudgement:
    """The links that carried small messages and lost, or changed, larger
    ones. A link measured again apart from the others (``alone``) counts
    only where it lost them there too: a partner that was not running for
    the moment its reply was waited for loses nothing. Those that were not
    measured again count where one that was held its loss, or where none
    was measured again. Where every such link has one host at one end, and
    more than one at the other, that host is named: its MTU, or its switch
    port's, is the one that differs."""
    again = {(s.source, s.dest): s for s in alone or []}
    lost_once = {(s.source, s.dest) for s in speeds if is_lossy(s)}
    retested = [again[key] for key in lost_once & again.keys()]
    unretested_stand = not retested or any(is_lossy(s) for s in retested)

    def stands(s: Speed) -> bool:
        if (s.source, s.dest) in again:
            return is_lossy(again[(s.source, s.dest)])
        return unretested_stand

    lossy = [s for s in speeds if is_lossy(s) and stands(s)]
    findings = []
    for s in lossy[:10]:
        if s.lost:
            findings.append(
                f"{s.source} -> {s.dest}: small messages pass, messages of {s.lost} bytes "
                "never arrive (an MTU mismatch on the path?)"
            )
        else:
            findings.append(
                f"{s.source} -> {s.dest}: small messages pass, a message of {s.garbled} bytes "
                "arrived with other bytes than were sent"
            )
    if len(lossy) > 10:
        findings.append(f"and {len(lossy) - 10} more links")
    named = []
    ends = [{s.source, s.dest} for s in lossy]
    for host in sorted(set().union(*ends)) if ends else []:
        others = {h for pair in ends for h in pair} - {host}
        if all(host in pair for pair in ends) and len(others) > 1:
            findings.append(
                f"every link that loses them has {host} at one end: is its MTU, or its "
                "switch port's, other than the other hosts'?"
            )
            named.append(host)
    return LossJudgement(
        findings,
        named,
        [(s.source, s.dest) for s in lossy],
        sum(bool(s.carried) for s in speeds),
        max((s.carried for s in speeds), default=0),
    )


# A host's counters show lost packets where at least GAPS_AT_LEAST of the
# segments it received arrived out of order, and GAPS_SHARE of them; or
# where it sent at least RESENT_AT_LEAST again, and RESENT_SHARE of those
# it sent. In healthy runs of 64 and 128 test hosts (8 to 32 ranks a
# core, under both MPIs) a host had at most 10 segments out of order, 0.24%
# of those it received (the test links hand on batches that a busy host's
# kernel may take apart), and resent at most 1.6%: TCP's own early probes
# of replies that a busy host was late to acknowledge (up to 4.7% of a
# host's, with no gap anywhere, in a healthy run of the sanitizer's slow
# build).
GAPS_AT_LEAST = 3
GAPS_SHARE = 0.01
# Where no ping over a host's links was late, its gaps must be twice that
# share: healthy runs of five and six hosts on a machine whose every core
# the test held (the sanitizer's build, and Open MPI's) had a host with
# 1.1% and 1.4% of what it received out of order, and no late ping; ten
# per cent of the packets into a host lost gave it 4.3% to 7.1%.
GAPS_SHARE_UNPINGED = 0.02
RESENT_AT_LEAST = 10
RESENT_SHARE = 0.03
# TCP hands the network batches of up to 64 KiB, 45 segments of 1448
# bytes. A busy host that drops one batch on its way in has all of it sent
# again, and takes the batches after it out of order: one loss, where a
# bad cable loses many, and the pings over its links with them. Where no
# ping was late on a link of a host, its counters must show more than two
# batches resent (healthy runs: of the sanitizer's build, 4 of 342
# segments out of order at one host, and the others resent 45 that it
# lacked; of Open MPI's, five hosts and a sixth launching, 8 of 396, 2.0%,
# and 89 resent: two batches).
BATCH_SEGMENTS = 45
BATCHES_UNPINGED = 2


@dataclass
class PacketLossJudgement:
    """The hosts whose packets are lost, each with its evidence, and the
    totals over all hosts: ``resent`` those sent again that the receivers
    lacked, ``needless`` those they had."""

    findings: list[str]
    named: list[str]
    received: int
    sent: int
    resent: int
    out_of_order: int
    needless: int = 0


def share(part: int, whole: int) -> str:
    """A share in per cent, to two places below 1%."""
    percent = 100 * part / whole if whole else 0.0
    return f"{percent:.2f}%" if percent < 1 else f"{percent:.1f}%"


def links_at_hosts(speeds: list[Speed]) -> dict[str, int]:
    """How many of the directed links measured end at each host, either
    way."""
    links: dict[str, int] = {}
    for s in speeds:
        links[s.source] = links.get(s.source, 0) + 1
        links[s.dest] = links.get(s.dest, 0) + 1
    return links


def late_beside_worst(late_links: list[Speed]) -> dict[str, int]:
    """How many links with late pings end at each host, but, for the
    others, those to the host at which the most end: a healthy partner of
    a host that loses packets has late pings only over its links to it.
    Where several hosts have the most, none is the worst."""
    late = links_at_hosts(late_links)
    most = max(late.values(), default=0)
    if list(late.values()).count(most) != 1:
        return late
    worst = next(host for host in late if late[host] == most)
    beside = links_at_hosts([s for s in late_links if worst not in (s.source, s.dest)])
    return {host: late[host] if host == worst else beside.get(host, 0) for host in late}


def pointed_at_by_pings(hosts: set[str], late: dict[str, int]) -> set[str]:
    """Of the hosts that the counters point at, those that the late pings
    point at too, where pings were late: a host that loses packets loses
    some of the pings over its own links, both ways, so that the links with
    late pings end at it. The counters alone may point at a host that sent
    into one that loses (it resent its partner's loss, not its own), or at
    one whose kernel took a batch apart (a few gaps)."""
    most = max(late.values(), default=0)
    if most == 0:
        return hosts
    return {host for host in hosts if 2 * late.get(host, 0) >= most}


def judge_packet_loss(
    counters: list[TcpCounters], speeds: list[Speed] | None = None
) -> PacketLossJudgement:
    """The hosts that lose packets, from what TCP did on each while the
    probe ran, and from the pings it measured (``speeds``). A segment that
    arrives out of order arrived after a gap: a packet on its way into
    that host was lost. One sent again was lost on its way out of the host
    that sent it, on its way into the partner, or was answered late. In
    the probe every host talks to every other, so that where one host
    loses packets, it shows the evidence of its own direction and its
    partners a share of the other: the hosts named are the fewest that
    explain it, of those at which the late pings end (pointed_at_by_pings).
    An MTU too small on the path loses packets too, the large ones: the
    large messages tell it (judge_losses). A host whose link went down and
    came back meanwhile is named for that first: its carrier says so."""
    measured = links_at_hosts(speeds or [])
    late_links = [s for s in speeds or [] if s.pings_lost]
    late = links_at_hosts(late_links)
    losing, way = losing_hosts(counters, late, late_beside_worst(late_links))
    flapping = [c for c in counters if c.flaps]
    findings = [flap_finding(c) for c in flapping[:10]]
    findings += [
        loss_finding(host, way, counters, late, measured) for host in losing[:10]
    ]
    named = list(dict.fromkeys([c.host for c in flapping] + losing))
    if len(named) > 10:
        findings.append(f"and {len(named) - 10} more hosts")
    resent = sum(c.lost for c in counters)
    return PacketLossJudgement(
        findings,
        named,
        sum(c.received for c in counters),
        sum(c.sent for c in counters),
        resent,
        sum(c.out_of_order for c in counters),
        sum(c.resent for c in counters) - resent,
    )


def losing_hosts(
    counters: list[TcpCounters],
    late: dict[str, int],
    pointing: dict[str, int] | None = None,
) -> tuple[list[str], str]:
    """The hosts named for losing packets, and which way ("into", "out of",
    or "into and out of"); ``pointing``, the late pings that point at each
    host (late_beside_worst; ``late`` where not given)."""
    resent = sum(c.lost for c in counters)
    out_of_order = sum(c.out_of_order for c in counters)

    def floor(host: str) -> int:
        """The resends that tell a loss at the host (BATCH_SEGMENTS)."""
        return (
            RESENT_AT_LEAST if late.get(host) else BATCHES_UNPINGED * BATCH_SEGMENTS + 1
        )

    # Each kind only where the other hosts show the other side of it: a
    # packet lost into a host was sent again by another; one lost out of
    # it arrives at another after the gap it left. A busy host resends, too
    # early, what was never lost, and no gap shows anywhere; a sender that
    # takes reordered segments for a gap resends what arrived. Only the
    # resends that their receivers lacked count (TcpCounters.lost).
    def gap_share(host: str) -> float:
        """The share of gaps that tells a loss at the host
        (GAPS_SHARE_UNPINGED)."""
        return GAPS_SHARE if late.get(host) else GAPS_SHARE_UNPINGED

    gaps = {
        c.host
        for c in counters
        if c.out_of_order >= GAPS_AT_LEAST
        and c.out_of_order >= gap_share(c.host) * c.received
        and resent - c.lost >= floor(c.host)
    }
    resends = {
        c.host
        for c in counters
        if c.lost >= floor(c.host)
        and c.lost >= RESENT_SHARE * c.sent
        and out_of_order - c.out_of_order >= GAPS_AT_LEAST
    }
    # The fewest hosts that explain it; of as few, those with both kinds,
    # then those with gaps, which no host but the one they are on makes.
    gaps = pointed_at_by_pings(gaps, late if pointing is None else pointing)
    resends = pointed_at_by_pings(resends, late if pointing is None else pointing)
    choices = [
        (gaps & resends, "into and out of"),
        (gaps, "into"),
        (resends, "out of"),
    ]
    choices = [choice for choice in choices if choice[0]]
    if not choices:
        return [], ""
    by_host = {c.host: c for c in counters}

    def strength(choice: tuple[set[str], str]) -> float:
        """How far the evidence of a choice's hosts goes past what names a
        host: its gaps' share of what they received, or its resends' of
        what they sent, against the share that names them. Each host's
        counters hold the evidence of its own partners' losses too: a host
        that resends a fifth of what it sends makes gaps at every
        partner, a few of which may pass the gaps' share."""
        hosts, way = choice
        shares = []
        for host in hosts:
            c = by_host[host]
            if "into" in way:
                shares.append(c.out_of_order / max(c.received, 1) / GAPS_SHARE)
            if "out of" in way:
                shares.append(c.lost / max(c.sent, 1) / RESENT_SHARE)
        return max(shares, default=0.0)

    choices.sort(key=lambda choice: (len(choice[0]), -strength(choice)))
    hosts, way = choices[0]
    return [c.host for c in counters if c.host in hosts], way


def flap_finding(counters: TcpCounters) -> str:
    """What names a host whose link went down and came back while the
    probe ran."""
    times = counters.flaps or 0
    went = (
        "went down or came back once"
        if times == 1
        else f"went down and came back ({times} changes)"
    )
    return (
        f"{counters.host}: its link {went} while the probe ran, by its interfaces' "
        "carrier (a flapping cable, switch port or network card?): what runs over it "
        "stalls while it is down, and fails where that outlasts a time limit"
    )


def loss_finding(
    host: str,
    way: str,
    counters: list[TcpCounters],
    late: dict[str, int],
    measured: dict[str, int],
) -> str:
    """What names a host for losing packets ``way``, in its counters and
    its partners'."""
    mine = next(c for c in counters if c.host == host)
    others = [c for c in counters if c.host != host]
    evidence = []
    if "into" in way:
        evidence.append(
            f"{mine.out_of_order} of the {mine.received} segments it received arrived "
            f"out of order, and the others resent {sum(c.lost for c in others)}"
        )
    if "out of" in way:
        evidence.append(
            f"it resent {mine.lost} of the {mine.sent} segments it sent "
            f"({share(mine.lost, mine.sent)}), and the others received "
            f"{sum(c.out_of_order for c in others)} out of order"
        )
    if late.get(host):
        evidence.append(
            f"a ping was answered late, or never, on {late[host]} of the "
            f"{measured[host]} links measured to and from it"
        )
    return (
        f"{host}: packets {way} it are lost: while the probe ran, "
        f"{'; '.join(evidence)} (a bad cable, switch port or network card?)"
    )

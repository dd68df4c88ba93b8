"""What the probe measured of each link, judged as steps of their own: its
speed, the packets that TCP lost meanwhile, and its large messages. The
links that look slow, or lost large messages, are measured again first,
apart from the others' load."""

from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass, field

from . import judge, statistics
from .probe import ProbeCampaign
from .records import Speed, TcpCounters
from .steps import Steps
from .states import Cause, Result

# How many links that the probe found slow, but no slow host explains, and
# how many that lost large messages, are measured again, apart from the
# others.
SPEED_RETESTS = 3
LOSS_RETESTS = 3


@dataclass
class Measures:
    """The measuring steps, and what they found: every link's speed, the
    slow links, and the hosts they named."""

    steps: Steps
    campaign: ProbeCampaign
    slow_factor: str
    speeds: list[Speed] = field(default_factory=list)
    slow_links: list[tuple[str, str]] = field(default_factory=list)
    named: list[str] = field(default_factory=list)
    # What TCP did on each host while the probe ran there.
    tcp: list[TcpCounters] = field(default_factory=list)

    @property
    def factor(self) -> float:
        return float(self.slow_factor)

    def run(self, probe: judge.ProbeLinks) -> None:
        """The steps that judge what the probe measured, after measuring
        again, in one probe over only their hosts, apart from the load of
        the others, the links that lost large messages and the slowest that
        no slow host explains: the speed (a warning where it found
        anything), then the lost packets, then the large messages (a FAIL
        where a link lost them)."""
        if not probe.speeds:
            return
        self.speeds = probe.speeds
        self.tcp = probe.tcp
        self.steps.plan(3 if probe.tcp else 2)
        hosts = self.campaign.inventory.hosts
        run = self.steps.begin("speed", "speed", "-", "-", hosts)
        lossy = [(s.source, s.dest) for s in probe.speeds if statistics.is_lossy(s)]
        sound = [s for s in probe.speeds if not statistics.is_lossy(s)]
        # Each kind apart, in a probe of a few hosts: over more, the load
        # of its own ranks is what it would measure.
        folder = run.step.folder
        candidates = statistics.speed_candidates(sound, self.factor)[:SPEED_RETESTS]
        alone = self.measure_apart(os.path.join(folder, "apart"), candidates)
        lost_alone = self.measure_apart(
            os.path.join(folder, "apart-large"), lossy[:LOSS_RETESTS]
        )
        entries = [
            (s.hosts[0], f"{s.seconds:.1f}")
            for s in self.steps.ended
            if s.kind == "preflight" and s.result == Result.PASS and len(s.hosts) == 1
        ]
        found = statistics.judge_speeds(
            sound,
            self.factor,
            self.slow_factor,
            [s for s in alone if not statistics.is_lossy(s)],
            probe.inits,
            entries,
        )
        self.named += found.named
        self.slow_links = found.slow_links
        run.step.name = (
            f"speed: {speed_links(len(sound), len(probe.speeds), probe)}, median "
            f"{found.bandwidth_mb} MB/s, {found.rtt_ms} ms a round trip"
        )
        run.step.details += found.findings
        if found.findings:
            self.steps.end(run, Result.WARN, Cause.SLOW)
        else:
            self.steps.end(run, Result.PASS)
        losing = self.judge_packet_loss(probe.tcp, probe.speeds)
        self.judge_losses(probe.speeds, lost_alone, losing)

    def judge_packet_loss(
        self, counters: list[TcpCounters], speeds: list[Speed]
    ) -> list[str]:
        """The step of lost packets, from what TCP did on each host while
        the probe ran (where the probe could read it) and from its pings;
        the hosts named."""
        if not counters:
            return []
        lost = statistics.judge_packet_loss(counters, speeds)
        hosts = self.campaign.inventory.hosts
        run = self.steps.begin("packets", "lost packets", "-", "-", hosts)
        run.seconds = 0.0
        needless = f" (and {lost.needless} that had arrived)" if lost.needless else ""
        run.step.name = (
            f"lost packets: TCP resent {statistics.share(lost.resent, lost.sent)} of "
            f"the probe's {lost.sent} segments{needless}, {lost.out_of_order} arrived "
            "out of order"
        )
        self.named += lost.named
        run.step.details += lost.findings
        result = Result.WARN if lost.named else Result.PASS
        self.steps.end(run, result, Cause.LOST)
        return lost.named

    def judge_losses(
        self, speeds: list[Speed], alone: list[Speed], losing: list[str]
    ) -> None:
        """The step of the large messages, from what the probe measured;
        ``losing``, the hosts that TCP's counters show losing packets."""
        losses = statistics.judge_losses(speeds, alone)
        hosts = self.campaign.inventory.hosts
        run = self.steps.begin("large", "large messages", "-", "-", hosts)
        run.seconds = 0.0
        self.named += losses.named
        run.step.details += losses.findings
        ends = {h for link in losses.lossy for h in link}
        for host in [h for h in losing if h in ends]:
            run.step.details.append(
                f"{host} also loses packets, by TCP's counters (see lost packets): a bad "
                "cable or port loses large messages too, as an MTU that differs does"
            )
        if losses.lossy:
            run.step.name = (
                f"large messages: {len(losses.lossy)} of {len(speeds)} directed links "
                "lose them"
            )
            self.steps.end(run, Result.FAIL, Cause.LARGE)
            return
        senders = Counter(s.source for s in speeds if s.large_due)
        due = sum(senders.values())
        run.step.name = large_step_name(
            losses.carried, len(speeds), losses.largest, due
        )
        if due < len(speeds):
            run.step.details.append(
                f"{len(speeds) - due} links were sent none: over so many hosts, each "
                f"sends one over {max(senders.values(), default=0)} of its links at most"
            )
        if 0 < losses.carried < due:
            slow = due - losses.carried
            run.step.details.append(
                "1 link too slow to carry one within its deadline was sent none"
                if slow == 1
                else f"{slow} links too slow to carry one within its deadline were sent none"
            )
        self.steps.end(run, Result.PASS)

    def measure_apart(self, folder: str, links: list[tuple[str, str]]) -> list[Speed]:
        """The probe once more, over only the hosts of these links; what it
        measured of them."""
        every = self.campaign.inventory.hosts
        hosts = [h for h in every if any(h in link for link in links)]
        if len(hosts) < 2:
            return []
        os.makedirs(folder)
        launch = self.campaign.start(folder, hosts, speed_only=True)
        judgement = self.campaign.judge(folder, launch)
        wanted = set(links)
        speeds = judgement.probe.speeds if judgement.probe else []
        return [s for s in speeds if (s.source, s.dest) in wanted]


def speed_links(sound: int, measured: int, probe: judge.ProbeLinks) -> str:
    """The links whose speed was judged, said as a sample where the probe
    measured fewer than passed (over thousands of hosts, it measures some
    of its rounds only)."""
    passed = probe.passed
    if measured < passed:
        return f"{sound} directed links sampled of {passed}"
    return f"{sound} directed links"


def large_step_name(carried: int, measured: int, largest: int, due: int) -> str:
    """The large messages' step, where none was lost: how many links
    carried one, said as a sample where not every measured link was sent
    one (on the probe's budget, or too slow for it)."""
    if not carried:
        return f"large messages: none sent, all {due} directed links too slow"
    if carried < measured:
        return (
            f"large messages: {carried} directed links sampled of {measured}, all "
            f"carried {largest} bytes intact"
        )
    return f"large messages: {carried} of {measured} directed links carried {largest} bytes intact"

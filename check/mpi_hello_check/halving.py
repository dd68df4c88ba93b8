"""Where the probe cannot start over the hosts, the search by halves for
those that break every launch: a half where the probe starts is sound, a
half where it does not is halved again, down to single hosts, each tried
alone with the program."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

from . import judge
from .groups import Groups
from .links import add_passes
from .preflight import Inventory
from .records import Step
from .steps import StepRun, Steps
from .states import Result

# How a probe over some hosts is tried, as a step left open: its kind, its
# name, the hosts, whether it measures their links.
TryProbe = Callable[[str, str, list[str], bool], tuple[StepRun, judge.ProbeJudgement]]
GiveUpOn = Callable[[StepRun, judge.ProbeJudgement, list[str]], list[str]]


@dataclass
class Halving:
    """The search over some hosts, given a way to try the probe over a
    part of them (``tries``) and to end a probe given up on hosts
    (``give_up_on``); the hosts found go to ``breaking`` (and the
    inventory's bad hosts), and what it proved to ``proven``."""

    steps: Steps
    inventory: Inventory
    tries: TryProbe
    give_up_on: GiveUpOn
    groups: Groups
    breaking: list[str]
    proven: list[str]
    evidence: list[Step]
    passes: dict[str, list[int]]
    # The hosts that failed alone, and the step each failed in.
    failed_alone: dict[str, Step] = field(default_factory=dict)

    def search(self, hosts: list[str]) -> bool:
        """The hosts among these, where the probe cannot start, that break
        every launch, by halves. A half where the probe starts and gives up
        on a host cut off from the others has found that host: a launcher
        whose daemons connect to each other cannot start over it either, and
        the probe over the others is tried next, before any other half.
        Where both halves are sound, the fault lies between them:
        cross_pairs. Where neither is, and a host of each fails alone too,
        the hosts fail alike, and what they share is the cause (the
        launcher, its host, the network to them): halving would cost a
        launch and a time limit a host, and stops there. True where a
        single host broke."""
        if len(hosts) == 1:
            return self.alone(hosts[0])
        half = len(hosts) // 2
        parts = [hosts[:half], hosts[half:]]
        failed = []
        cut_off = False
        for part in parts:
            if len(part) == 1:
                failed += [part] if self.search(part) else []
                continue
            # Whether it starts is the question here, not how fast its links
            # are.
            name = f"the probe over {len(part)} of them: {judge.listed(part)}"
            run, judgement = self.tries("split", name, part, False)
            if judgement.given_up:
                self.give_up_on(run, judgement, part)
                self.breaking += judgement.given_up
                # The probe over the others, next, tells whether the half
                # not yet tried breaks it too.
                cut_off = True
                break
            run.step.details += judgement.findings
            self.steps.end(run, judgement.result, judgement.cause)
            if judgement.failed_to_start:
                failed.append(part)
            elif judgement.probe:
                # It ran its rounds, and proved or failed each of its links:
                # the conclusions weigh them as the whole probe's.
                self.evidence += judge.link_evidence(judgement.probe)
                add_passes(self.passes, judgement.probe.passes())
        if not failed:
            if not cut_off:
                self.cross_pairs(half, hosts)
            return False
        if len(failed) == 2 and len(hosts) > 4 and self.fail_alike(parts):
            return False
        for part in failed:
            if len(part) > 1:
                self.search(part)
        return False

    def alone(self, host: str) -> bool:
        """The host alone, with the program: true where it broke."""
        step = self.groups.run_one("split", f"{host} alone, 2 processes", 2, [host])
        if step.result != Result.FAIL:
            return False
        self.failed_alone[host] = step
        self.breaking.append(host)
        self.inventory.bad.add(host)
        return True

    def fail_alike(self, parts: list[list[str]]) -> bool:
        """Where neither half started: the first host of each alone. Where
        both fail too, the hosts fail alike; it says so, and they are not
        named for it."""
        tried = [part[0] for part in parts]
        if not all(self.alone(host) for host in tried):
            return False
        for host in tried:
            self.breaking.remove(host)
            self.inventory.bad.discard(host)
        count = sum(len(part) for part in parts)
        self.proven.append(
            f"neither half of these {count} hosts started the probe, nor {tried[0]} or "
            f"{tried[1]} alone: the hosts fail alike, so look at what they share (the "
            "launcher, the host it runs on and its firewall, the network to them) before "
            "each host; the check halved them no further"
        )
        return True

    def cross_pairs(self, half: int, hosts: list[str]) -> None:
        """Where the probe cannot start over the hosts but can over each
        half, the groups of two of the program that find the link between
        them: the halves' hosts paired, both ways, and each host with one
        that passed elsewhere, both ways. At most twice as many as there are
        hosts."""
        left, right = hosts[:half], hosts[half:]
        pairs = []
        for i in range(max(len(left), len(right))):
            a, b = left[i % len(left)], right[i % len(right)]
            pairs += [(a, b), (b, a)]
        every = self.inventory.hosts
        bad = self.inventory.bad
        other = next((h for h in every if h not in hosts and h not in bad), "")
        if other:
            for host in hosts:
                pairs += [(host, other), (other, host)]
        pairs = pairs[: 2 * len(every)]
        self.steps.plan(len(pairs))
        self.groups.run_pairs("retest", " alone", pairs)

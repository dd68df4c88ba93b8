"""One run of the check, phase by phase: the whole group started beside the
pre-flight, the pre-flight (``preflight``), the whole group and the probe
(``groups``, ``probe``) with its measuring (``measure``), the follow-ups,
what the hosts have, and the cure of an address they share. Each phase's
steps leave what they were judged by in the run's folder (``folders``);
the record gathers them for the report."""

from __future__ import annotations

import os
import socket
import sys
import time
from dataclasses import dataclass, field, replace
from typing import TextIO

from . import baseline, budget, facts, judge
from .folders import write_details
from .launchers import Launcher, mpi_name, probe_copies
from .launches import Launches
from .links import every_link
from .recipe import Recipe, whole_group_ranks_a_host
from .measure import Measures
from .options import Options
from .preflight import Inventory, Preflight
from .probe import ProbeCampaign
from .hosts import InputError
from .records import LinkState, RunRecord, Session, Step
from .steps import Steps
from .groups import Groups
from .supervise import Engine
from .states import Cause, Result

# The hosts kept out by the pre-flight that are tried apart at once, each
# in a group of two with one host that passed.
PROOFS_AT_ONCE = 16


def resolve_here(name: str) -> str:
    """The IPv4 addresses that ``name`` resolves to on this machine, as a
    host's visit gives them."""
    try:
        found = socket.getaddrinfo(name, None, socket.AF_INET)
    except OSError:
        return "none"
    return ",".join(sorted({str(info[4][0]) for info in found})) or "none"


@dataclass
class Check:
    """One run of the check over the hosts, with the launcher the build
    recorded, of a program built with the MPI ``program_flavour``."""

    options: Options
    launcher: Launcher
    support_dir: str
    hosts: list[str]
    work: str
    engine: Engine = field(default_factory=Engine)
    progress: TextIO = sys.stderr
    program_flavour: str = "unknown"
    # The past that the links are held to (--baseline), and when each pair
    # of hosts was last proven (--history), which a budget chooses by.
    past: baseline.Past | None = None
    pairs_proven: dict[frozenset[str], str] = field(default_factory=dict)

    # The phases, in order, after the plan is announced.
    PHASES = (
        "start_whole_group",
        "preflight",
        "run_groups",
        "run_follow_ups",
        "prove_apart",
        "look_for_flaps",
        "blame_hosts_before_library",
        "judge_facts",
        "prove_cure",
        "hold_to_baseline",
        "say_budget",
    )

    def __post_init__(self) -> None:
        self.began = time.monotonic()
        self.steps = Steps(self.work, self.engine.clock, self.progress)
        self.recipe = replace(
            Recipe.of(self.options, self.launcher, self.support_dir, os.environ),
            proven=self.pairs_proven,
        ).for_program(self.program_flavour)
        self.launches = Launches(self.engine)
        self.inventory = Inventory(list(self.hosts))
        self.groups = Groups(self.steps, self.launches, self.recipe, self.inventory)
        self.campaign = ProbeCampaign(
            self.steps, self.launches, self.recipe, self.inventory, self.groups
        )
        self.groups.before_rerun = self.campaign.abandon_beside
        self.measures = Measures(self.steps, self.campaign, self.options.slow_factor)
        # The ring of groups of two, by the hosts' places in the file.
        self.pairs: list[tuple[int, int]] = []
        self.cure: tuple[str, str] | None = None
        # What the cure proved for the conclusions.
        self.cured: list[str] = []
        # The hosts that answer as another.
        self.twins = facts.Twins()
        # Where, when and with what it runs, and the hostfile's line of each
        # host, for the record.
        self.session = Session()
        self.host_lines: list[str] = []
        # Whether the whole group failed once and passed when run again.
        self.failed_once = False

    def run(self) -> RunRecord:
        """Every phase, then the record, once every launch has ended."""
        for phase in self.PHASES:
            getattr(self, phase)()
        return self.record()

    # --- the plan

    def announce(self) -> str:
        """Plans the steps (follow-ups add to them), and says what is
        checked, with what."""
        hosts, options = self.hosts, self.options
        if len(hosts) >= 2 and options.pair_mode == "ring":
            count = len(hosts)
            self.pairs = (
                [(0, 1), (1, 0)]
                if count == 2
                else [(i, (i + 1) % count) for i in range(count)]
            )
        planned = {"hosts": len(hosts) + 1, "slurm": 2}.get(options.mode, 1)
        planned += len(self.pairs)
        if options.mode != "local" and options.pair_mode != "ring" and len(hosts) >= 2:
            planned += 1
        self.steps.plan(planned)
        source = (
            f"--hosts {options.host_list}" if options.host_list else options.hostfile
        )
        where = {
            "hosts": f"{len(hosts)} hosts from {source}",
            "slurm": f"{len(hosts)} nodes of Slurm job {os.environ.get('SLURM_JOB_ID', '')}",
            "local": "this machine",
        }[options.mode]
        launcher = self.launcher
        return (
            f"mpi-hello-check: {where}; {options.program} ({mpi_name(self.program_flavour)}), "
            f"launcher {launcher.mpiexec[0]} ({launcher.name} {launcher.version})\n"
        )

    # --- the phases

    def start_whole_group(self) -> None:
        self.groups.start_whole_early()

    def preflight(self) -> None:
        inventory = self.inventory
        Preflight(self.steps, self.launches, self.recipe, inventory).run()
        missing = facts.interface_nowhere(self.options.iface, inventory.facts)
        if missing:
            raise InputError(missing)
        self.twins = facts.find_twins(self.hosts, inventory.self_name, inventory.facts)
        inventory.unplaceable = self.twins.unplaceable
        # The hosts kept out are tried apart beside the whole group and the
        # probe, as many as are tried at once.
        self.groups.start_pairs(
            self.apart_pairs()[:PROOFS_AT_ONCE], os.path.join(self.work, "apart")
        )

    def apart_pairs(self) -> list[tuple[str, str]]:
        """Each host kept out, in a group of two after a host that passed
        its pre-flight: one that could not reach it, where other hosts
        could not; else this machine, where it is one."""
        inventory = self.inventory
        fit = [
            h
            for h in inventory.whole_hosts()
            if h not in inventory.bad and h not in inventory.unplaceable
        ]
        here = inventory.launching
        anyone = here if here in fit else next(iter(fit), "")
        pairs = []
        for host in inventory.kept_out:
            ranked = [p for p in inventory.partners.get(host, []) if p in fit]
            partner = next(iter(ranked), anyone)
            if partner:
                pairs.append((partner, host))
        return pairs

    def run_groups(self) -> None:
        """The whole group, then the probe over every host that has it and
        the pairs that stand in for it where it is missing, or the ring."""
        probe_next = self.options.pair_mode != "ring" and self.options.mode != "local"
        name, nprocs = self.groups.whole()
        after = self.campaign.start_beside if probe_next else None
        if probe_next:
            self.campaign.start_with_group(self.options.probe_with_group)
        hosts = self.inventory.whole_hosts()
        whole = self.groups.drive(
            self.groups.run("group", name, nprocs, hosts, after=after)
        )
        if probe_next:
            judgement = self.campaign.run(self.inventory.probe_hosts())
            if judgement and self.campaign.main:
                self.measures.run(self.campaign.main)
            self.run_whole_again(whole)
            self.fallback_pairs()
            self.steps.plan(len(self.pairs))
        for i, j in self.pairs:
            a, b = self.hosts[i], self.hosts[j]
            self.groups.run_one("pair", f"{a} -> {b}", 2, [a, b])

    def run_whole_again(self, whole: Step) -> None:
        """A whole group that failed while the probe passed every link
        between the same hosts runs once more: what failed it came and went
        (a listen backlog that ran out with every rank connecting at once,
        a port taken), or it stays. Passed the second time, the first is a
        warning that says so; failed again, both fail, with their causes.
        A greeting that arrived wrong, or ranks placed elsewhere, are no
        chance, and are not run again."""
        main, campaign = self.campaign.main, self.campaign
        if whole.result != Result.FAIL or whole.cause in (
            Cause.GREETING,
            Cause.PLACEMENT,
        ):
            return
        if main is None or campaign.breaking or campaign.given_up or not main.total:
            return
        hosts = self.inventory.whole_hosts()
        ends = {host for link in main.links for host in (link.source, link.dest)}
        if main.unlisted:
            ends.update(main.unlisted.hosts)
        if ends != set(hosts) or main.passed != main.total:
            return
        name, nprocs = self.groups.whole()
        self.steps.plan(1)
        again = self.groups.run_one("group", f"{name}, once more", nprocs, hosts)
        links = (
            f"the probe passed all {main.total} directed links between the same hosts"
        )
        if again.result in (Result.PASS, Result.WARN):
            whole.result, whole.cause = Result.WARN, Cause.NONE
            self.failed_once = True
            whole.details.append(
                f"it failed once in two: run once more, the whole group passed, and {links}. "
                "What failed it comes and goes, as it will in users' jobs: see its cause above"
            )
            write_details(whole)
        else:
            again.details.append(
                f"it failed again, run once more, while {links}: what fails it stays"
            )
            write_details(again)

    def fallback_pairs(self) -> None:
        """The groups of two of the program that stand in for the probe on
        the hosts where it is not, or that test the greeting of a host whose
        program is another file: each sends to the next host of the file and
        receives from the one before."""
        count = len(self.hosts)
        ring = self.inventory.ring
        for i, host in enumerate(self.hosts):
            if host not in ring:
                continue
            after, before = (i + 1) % count, (i + count - 1) % count
            self.pairs.append((i, after))
            if before != after and self.hosts[before] not in ring:
                self.pairs.append((before, i))

    def run_follow_ups(self) -> None:
        """The retests of the probe's failed links, then the pairs that tell
        which way, and which host, a failed pair fails."""
        self.run_retests()
        follow_ups = judge.plan_follow_ups(self.steps.ended, self.hosts)
        self.steps.plan(len(follow_ups))
        self.groups.run_pairs("follow-up", "", follow_ups)

    def run_retests(self) -> None:
        """Each failed link of the probe alone, with the program; a failed
        link that passed alone failed only under the probe's load, and
        becomes a warning."""
        campaign = self.campaign
        if not campaign.probed:
            return
        proven = campaign.probe_silent_hosts()
        retests = judge.plan_retests(
            campaign.evidence, campaign.silent, self.hosts, proven
        )
        self.steps.plan(len(retests))
        self.groups.run_pairs("retest", " alone", retests)
        settled = judge.settle_links(
            self.steps.ended, campaign.evidence, campaign.silent
        )
        for step in settled.apply(campaign.evidence):
            write_details(step)

    def prove_apart(self) -> None:
        """Each host kept out for its connections runs a group of two with
        a host that passed its pre-flight, PROOFS_AT_ONCE side by side (the
        first of them started with the whole group).
        Failed, MPI proves what the pre-flight found. Passed, the MPI gets
        through where the test did not: the host's pre-flight is a warning
        that says so, and the whole group runs once more with it put
        back."""
        inventory = self.inventory
        pairs = self.apart_pairs()
        if not pairs:
            return
        partner_of = {host: partner for partner, host in pairs}
        self.steps.plan(len(pairs))
        self.groups.run_pairs("apart", " apart", pairs, PROOFS_AT_ONCE)
        tried = [s for s in self.steps.ended if s.kind == "apart"]
        put_back = [s.dest for s in tried if s.result in (Result.PASS, Result.WARN)]
        proven = [s.dest for s in tried if s.result == Result.FAIL]
        if proven:
            one = len(proven) == 1
            its, it, was = (
                ("its", "it", "was") if one else ("each one's", "them", "were")
            )
            partners = sorted({partner_of[h] for h in proven})
            with_whom = (
                f"with {partners[0]}"
                if len(partners) == 1
                else "with a host that passed its pre-flight"
            )
            self.campaign.named += proven
            self.campaign.proven.append(
                f"the pre-flight's connection test{'' if one else 's'} of "
                f"{judge.listed(proven)} failed, and so did {its} group of two "
                f"{with_whom}: {'it' if one else 'they'} {was} kept out of the whole "
                f"group and the probe, which ran without {it}."
            )
        for step in self.steps.ended:
            if step.kind == "preflight" and step.hosts[0] in put_back:
                step.result = Result.WARN
                step.details.append(
                    f"yet the group of two {partner_of[step.hosts[0]]} -> "
                    f"{step.hosts[0]} passed: the MPI gets through where the test did "
                    "not (another interface, or ports that a firewall lets through?). "
                    "It was kept out of the probe; the whole group runs once more with it"
                )
                write_details(step)
        for host in put_back:
            del inventory.kept_out[host]
        if put_back:
            name, nprocs = self.groups.whole()
            self.steps.plan(1)
            self.groups.run_one(
                "group",
                f"{name}, {judge.listed(put_back)} put back",
                nprocs,
                inventory.whole_hosts(),
            )

    def look_for_flaps(self) -> None:
        """Where a group or a probe failed, each host is visited once more
        for how often its links lost their carrier since the pre-flight: a
        link that went down and came back fails what ran over it meanwhile
        (under MPICH, every host's ranks, which could not reach its host),
        and nothing after it. Those hosts are named; the others stay good."""
        failed = self.failed_once or any(
            s.result == Result.FAIL and s.kind not in ("preflight", "back", "apart")
            for s in self.steps.ended
        )
        if not failed or self.options.mode != "hosts":
            return
        hosts = [h for h in self.hosts if h in self.inventory.facts]
        now = Preflight(self.steps, self.launches, self.recipe, self.inventory)
        findings, named = facts.judge_flaps(
            hosts, self.inventory.facts, now.visit_again(hosts)
        )
        if not findings:
            return
        self.steps.found(
            "flaps",
            f"links that went down and came back: {judge.listed(named)}",
            named,
            findings,
            Result.FAIL,
        )
        self.campaign.named += named

    def blame_hosts_before_library(self) -> None:
        """A group that did not leave MPI is blamed on the MPI library's
        known hang only where no host of it was named for what stalls a
        group's end as well (lost packets or large messages, a slow or
        flapping link, no way back to the launcher): there, the host is
        said first."""
        named = set(self.measures.named) | set(self.campaign.named)
        for step in self.steps.ended:
            hosts = [h for h in step.hosts if h in named]
            hang = next((d for d in step.details if judge.KNOWN_HANG in d), "")
            if not hosts or not hang:
                continue
            place = step.details.index(hang)
            one = len(hosts) == 1
            step.details[place] = (
                f"{hang.split(':', 1)[0]}: {judge.listed(hosts)}, named above for "
                f"{'its' if one else 'their'} network, may be why, before the MPI "
                "library's own known hang in MPI_Finalize"
            )
            write_details(step)

    def judge_facts(self) -> None:
        """What the hosts have, held against each other: a step of its own,
        a warning, where it finds anything."""
        each = max(
            probe_copies(self.recipe.flavour),
            whole_group_ranks_a_host(self.options.slots),
        )
        judged = facts.judge_facts(
            self.inventory.facts, each, self.recipe.group_launcher
        )
        self.cure = judged.cure
        across = facts.judge_across(
            self.hosts,
            self.inventory.facts,
            whole_group_ranks_a_host(self.options.slots),
            resolve_here,
        )
        judged.findings += self.twins.findings + across.findings
        judged.hosts = list(
            dict.fromkeys(judged.hosts + sorted(self.twins.unplaceable) + across.hosts)
        )
        if not judged.findings:
            return
        count = len(self.inventory.facts)
        name = f"what {count} hosts have: names, interfaces, MTUs, limits, /dev/shm"
        self.slow_for_its_processors(name)
        run = self.steps.begin("facts", name, "-", "-", judged.hosts)
        run.step.details += judged.findings
        run.seconds = 0.0
        self.steps.end(run, Result.WARN)

    def slow_for_its_processors(self, facts_step: str) -> None:
        """The speed step's slow links at a host whose processors are held
        back: the host's processors made them slow, which the speed step
        cannot tell from its link, and it says so."""
        _, held = facts.judge_cpu(
            self.hosts,
            self.inventory.facts,
            whole_group_ranks_a_host(self.options.slots),
        )
        slow = {host for link in self.measures.slow_links for host in link}
        speed = next((s for s in self.steps.ended if s.kind == "speed"), None)
        for host in [h for h in held if h in slow]:
            if speed is not None:
                speed.details.append(
                    f"{host}'s processors are held back (see {facts_step}): its links "
                    "may be slow for that, not for the network"
                )
                write_details(speed)

    def prove_cure(self) -> None:
        """Where groups failed and hosts share an address, the whole group
        once more, with the MPI kept to the interface on which each host has
        an address of its own: whether that cures it, before the user tries
        it."""
        steps = self.steps.ended
        failed = any(s.result == Result.FAIL and s.kind != "preflight" for s in steps)
        if self.cure is None or not failed or self.options.iface:
            return
        hosts = [h for h in self.inventory.whole_hosts() if h not in self.inventory.bad]
        if self.options.mode == "local" or len(hosts) < 2:
            return
        iface, network = self.cure
        self.steps.plan(1)
        each = whole_group_ranks_a_host(self.options.slots)
        name = (
            f"all {len(hosts)} hosts, {each} ranks each, the MPI kept to {iface} "
            f"(--iface {iface})"
        )
        kept = Groups(
            self.steps, self.launches, self.recipe.kept_to(iface), self.inventory
        )
        step = kept.run_one("cure", name, each * len(hosts), hosts)
        keep = self.recipe.group_launcher.keep_to_interface(iface, network)
        if step.result in (Result.PASS, Result.WARN):
            self.cured.append(
                f"kept to {iface} ({network}), the whole group passed: the address that "
                f"the hosts share is what failed the groups above. {keep}."
            )
        else:
            step.details.append(
                f"kept to {iface} ({network}), the whole group still failed: the address "
                "that the hosts share is not all that is wrong."
            )

    def hold_to_baseline(self) -> None:
        """Each link the probe measured held to its own past: a warning
        where a link, a host or the whole cluster has grown slower."""
        if self.past is None or not self.measures.speeds:
            return
        held = baseline.hold_to_past(self.measures.speeds, self.past, self.hosts)
        name, notes = baseline.summary(held, self.past)
        result = Result.WARN if held.slower else Result.PASS
        self.steps.found(
            "baseline", name, held.named or self.hosts, held.findings + notes, result
        )

    def say_budget(self) -> None:
        """Under --budget: how many pairs the probe proved this time (both
        ways), and when the pair proven longest ago, this run counted,
        was."""
        main = self.campaign.main
        if self.options.budget <= 0 or main is None or not self.campaign.probed:
            return
        hosts = self.inventory.probe_hosts()
        proven = dict(self.pairs_proven)
        now = self.session.started
        passed = {
            (l.source, l.dest)
            for l in every_link(main.links, main.unlisted)
            if l.verdict == Result.PASS
        }
        this_run = 0
        for source, dest in passed:
            if source < dest and (dest, source) in passed:
                proven[frozenset((source, dest))] = now
                this_run += 1
        pairs, never, oldest, which = budget.coverage(hosts, proven)
        short = [f"{never} never proven"] if never else []
        told = [
            f"this run proved {this_run} of the {pairs} pairs of its {len(hosts)} hosts"
        ]
        if which:
            short.append(f"the oldest proven {budget.when(oldest)}")
            told.append(f"the pair proven longest ago is {' and '.join(sorted(which))}")
        if never:
            told.append(f"{never} pairs are not proven yet, by the history")
        self.steps.found(
            "budget",
            "; ".join(
                [
                    f"budget: {this_run} of {pairs} pairs proven in {self.options.budget:g} s"
                ]
                + short
            ),
            hosts,
            [
                "; ".join(told) + ". Runs one after another, with the same --history, "
                "prove the pairs proven longest ago first"
            ],
            Result.PASS,
        )

    # --- the record

    @property
    def proven(self) -> list[str]:
        """What the steps proved for the conclusions, which a step that
        passed does not show by itself."""
        return self.campaign.proven + self.cured

    @property
    def host_faults(self) -> dict[str, str]:
        """Each host's own fault that the steps found, in a few words, the
        host named "it" (a drain's reason)."""
        return dict(self.campaign.died_of)

    def record(self) -> RunRecord:
        """The run's record, once every launch has ended."""
        self.launches.settle()
        main = self.campaign.main
        links: list[LinkState] = main.links if main else []
        measures = self.measures
        return RunRecord(
            self.options.mode,
            list(self.hosts),
            measures.factor,
            self.steps.ended,
            links,
            self.campaign.evidence,
            measures.speeds,
            measures.slow_links,
            list(dict.fromkeys(self.campaign.named + measures.named)),
            folder=self.work,
            tcp=measures.tcp,
            unlisted=main.unlisted if main else None,
            passes=self.campaign.passes,
        )

    def bare_record(self) -> RunRecord:
        """The record of the steps that ended, where the whole record cannot
        be made."""
        return RunRecord(
            self.options.mode,
            list(self.hosts),
            self.measures.factor,
            list(self.steps.ended),
            folder=self.work,
        )

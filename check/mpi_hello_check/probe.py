"""The pair probe's campaign: one launch of mpi-hello-pairs over every host
that has it, which greets over every directed link and measures each. It
starts while the whole group is judged; it gives up on a host cut off from
the others and starts again without it; where it cannot start at all, halves
of the hosts find what breaks it (``halving``). Every link it proved or
failed is evidence for the conclusions, and each that failed a step of its
own, which its retests follow."""

from __future__ import annotations

import os
import shutil
from dataclasses import dataclass, field, replace


from . import folders, judge
from .groups import Groups
from .halving import Halving, TryProbe
from .launches import Launches
from .launchers import NoWayBack, no_way_back
from .links import add_passes
from .recipe import PAIRS_STALL, Recipe
from .preflight import Inventory
from .records import Step
from .steps import StepRun, Steps
from .supervise import Launch
from .states import Cause, Ended, Result

# How many hosts the probe gives up on, each time starting again without
# it (judge.GiveUp), before it runs to its end with the others: many hosts
# that fail have a cause in common, which the whole probe shows better.
GIVE_UP_AT_MOST = 3

# Past so many hosts, the probe starts as the whole group starts, not once
# it has ended (start_with_group): over thousands of hosts with cores of
# their own, a launch takes seconds, and the two launches cost one.
PROBE_WITH_GROUP_PAST = 512


@dataclass
class _Early:
    folder: str
    launch: Launch


@dataclass
class ProbeCampaign:
    """The probe over the hosts, as often as it takes, and what it found:
    every link (``evidence``), the hosts silent in it, those given up on or
    found breaking every launch, and what it proved for the conclusions."""

    steps: Steps
    launches: Launches
    recipe: Recipe
    inventory: Inventory
    groups: Groups
    # How a probe is tried: launched, unless a test stands in for it.
    tries: TryProbe | None = None
    evidence: list[Step] = field(default_factory=list)
    # The links into and out of each host that passed unlisted, in every
    # probe: evidence as those listed are.
    passes: dict[str, list[int]] = field(default_factory=dict)
    silent: list[str] = field(default_factory=list)
    given_up: list[str] = field(default_factory=list)
    relaunches: int = 0
    breaking: list[str] = field(default_factory=list)
    proven: list[str] = field(default_factory=list)
    # The hosts it named itself, without a group (no_way_back).
    named: list[str] = field(default_factory=list)
    # The links of the probe over every host, and whether any probe ran.
    main: judge.ProbeLinks | None = None
    probed: bool = False
    # Whether the whole group started on no host at all.
    started_nowhere: bool = False
    # The hosts that the whole group's launcher said cannot connect back,
    # left out of the probe started beside it, and named as it is taken up.
    pending_back: dict[str, NoWayBack] = field(default_factory=dict)
    # Each host whose probe ranks died, and that fault in a few words.
    died_of: dict[str, str] = field(default_factory=dict)
    early: _Early | None = None

    # --- starting

    def start(
        self,
        folder: str,
        hosts: list[str],
        measure: bool = True,
        speed_only: bool = False,
        give_up: bool = False,
    ) -> Launch:
        """Starts the probe over the hosts in a step's folder (see
        Recipe.probe); with ``give_up``, it is ended early where hosts
        are cut off from the others, as often as it may start again."""
        give_up &= self.relaunches < GIVE_UP_AT_MOST
        probe = self.recipe.probe(folder, hosts, measure, speed_only, give_up)
        plan = self.recipe.plan(
            probe.ranks, self.inventory.self_name, probe.copies, probe.schedule
        )
        folders.write_plan(folder, plan)
        argv = probe.command.write()
        launch = self.launches.start(folder, argv, probe.watch, probe.env)
        # Written while the probe starts.
        folders.write_command(folder, os.path.basename(folder), argv, probe.env)
        return launch

    def start_with_group(self, always: bool) -> None:
        """As the whole group starts (``always``, or past
        PROBE_WITH_GROUP_PAST hosts), starts the probe in the folder of the
        step after the group's. What the whole group's launch finds (a host
        whose launcher daemon cannot connect back, no host started) ends it
        in start_beside, which starts it as it would have."""
        hosts = self.inventory.probe_hosts()
        if len(hosts) < 2 or not (always or len(hosts) > PROBE_WITH_GROUP_PAST):
            return
        folder = self.steps.make_folder(self.steps.begun + 2)
        self.early = _Early(folder, self.start(folder, hosts, give_up=True))

    def start_beside(self, group_index: int, judgement: judge.Judgement) -> None:
        """Once the whole group's launch has ended, starts the probe in the
        folder of the step after the group's, unless the group started on no
        host: the group is judged while the probe's ranks start. A probe
        started with the group goes on, unless the group started nowhere, or
        its launcher said of hosts that they cannot connect back to it."""
        hosts = self.inventory.probe_hosts()
        where = [self.steps.folder(group_index)]
        if self.early and not judgement.started_nowhere:
            if not self.no_way_back(where, hosts):
                return
        self.abandon_beside()
        self.started_nowhere = judgement.started_nowhere
        if judgement.started_nowhere:
            return
        # Hosts that the whole group's launcher said cannot connect back are
        # left out of the probe at once: it would wait out its limit on them.
        self.pending_back = self.no_way_back(where, hosts)
        hosts = [h for h in hosts if h not in self.pending_back]
        if len(hosts) < 2:
            return
        # The step that names those hosts comes first (run).
        folder = self.steps.make_folder(group_index + 1 + bool(self.pending_back))
        self.early = _Early(folder, self.start(folder, hosts, give_up=True))

    def abandon_beside(self) -> None:
        """Ends the probe that start_beside started, and removes its
        folder: the whole group runs again first."""
        early, self.early = self.early, None
        if early is None:
            return
        self.launches.end(early.launch, Ended.ABANDONED)
        shutil.rmtree(early.folder, ignore_errors=True)

    def launch(
        self, kind: str, name: str, hosts: list[str], measure: bool = True
    ) -> tuple[StepRun, judge.ProbeJudgement]:
        """One step that launches the pair probe over the hosts (or takes up
        the one that start_beside started); leaves the step open. The probe,
        and the probe over a half of the hosts, give up on the hosts cut off
        from the others."""
        early, self.early = self.early, None
        run = self.steps.begin(kind, name, "-", "-", hosts, made=early is not None)
        if early:
            launch = early.launch
            run.start = launch.start
        else:
            give_up = kind in ("probe", "split")
            launch = self.start(run.step.folder, hosts, measure, give_up=give_up)
        return run, self.judge(run.step.folder, launch)

    def judge(self, folder: str, launch: Launch) -> judge.ProbeJudgement:
        self.launches.wait(folder, launch)
        end = folders.write_end(folder, launch)
        plan = folders.read_plan(folder)
        judgement = judge.diagnose_probe(
            plan, end, folders.split(folder, plan), PAIRS_STALL, self.recipe.partial
        )
        tally = launch.watch.give_up
        if launch.ended == Ended.GIVEN_UP and isinstance(tally, judge.GiveUp):
            judgement.given_up = [plan.hosts[host] for host in tally.given_up]
        folders.write_findings(folder, judgement.findings)
        return judgement

    def tried(
        self, kind: str, name: str, hosts: list[str], measure: bool = True
    ) -> tuple[StepRun, judge.ProbeJudgement]:
        tries = self.tries or self.launch
        return tries(kind, name, hosts, measure)

    # --- the campaign

    def run(
        self, hosts: list[str], probe_of: str = "", measure: bool = True
    ) -> judge.ProbeJudgement | None:
        """The probe over every pair of the hosts, once; where it cannot
        start, halves of the hosts find the ones that break every launch,
        and the probe runs once more over the others, as often as that
        finds more. Returns its judgement (none over fewer than two)."""
        rest: list[str] = []
        pending, self.pending_back = self.pending_back, {}
        if pending and not probe_of:
            self.name_no_way_back([h for h in hosts if h in pending], pending)
            hosts = rest = [h for h in hosts if h not in pending]
        if len(hosts) < 2:
            return None
        if self.started_nowhere and hosts == self.inventory.hosts:
            run, judgement = self.not_launched(hosts)
        else:
            other = "the " if rest else ""
            name = f"every pair of {other}{len(hosts)} {'other ' if rest else ''}hosts (probe)"
            run, judgement = self.tried("probe", name, hosts, measure)
        while self.cut_off(judgement, hosts) or judgement.failed_to_start:
            if self.cut_off(judgement, hosts):
                hosts = self.give_up_on(run, judgement, hosts)
            else:
                run.step.details += judgement.findings
                self.steps.end(run, Result.FAIL, Cause.START)
                found = len(self.breaking)
                if not self.leave_out_no_way_back(run.step, hosts):
                    halving = self.halving()
                    halving.search(hosts)
                    self.tell_no_way_back(halving.failed_alone)
                if len(self.breaking) == found:
                    return judgement
                hosts = rest = [h for h in hosts if h not in self.breaking]
            if len(hosts) < 2:
                return judgement if rest else None
            name = f"every pair of the {len(hosts)} other hosts (probe)"
            run, judgement = self.tried("probe", name, hosts, measure)
        self.end_probe(run, judgement, hosts, probe_of, bool(rest))
        assert judgement.probe is not None
        if not probe_of:
            self.main = judgement.probe
        self.record_links(judgement.probe)
        return judgement

    def end_probe(
        self,
        run: StepRun,
        judgement: judge.ProbeJudgement,
        hosts: list[str],
        probe_of: str,
        after_halving: bool,
    ) -> None:
        """Ends the step of a probe that ran its rounds, named by the hosts
        it ran over and what it proved of their links."""
        links = judgement.probe.links if judgement.probe else []
        passed = judgement.probe.passed if judgement.probe else 0
        total = judgement.probe.total if judgement.probe else 0
        failed = sum(link.verdict == Result.FAIL for link in links)
        which = f"probe {probe_of}" if probe_of else "probe"
        if self.recipe.partial and not probe_of:
            which = "probe (--quick)" if self.recipe.quick else "probe (--budget)"
        if after_halving:
            which = f"probe of the {len(hosts)} other hosts"
        elif self.given_up and not probe_of:
            which = f"probe without {judge.listed(self.given_up)}"
        run.step.name = (
            f"{which}: {passed} of {total} directed links answered with the right bytes"
        )
        if failed:
            run.step.details.append(
                f"{failed} directed links failed; each follows, with its retests"
            )
        run.step.details += [f for f in judgement.findings if " -> " not in f]
        self.steps.end(run, judgement.result, judgement.cause)

    def no_way_back(self, where: list[str], hosts: list[str]) -> dict[str, NoWayBack]:
        """The hosts that the launcher said, in the launches of these steps'
        folders, its daemons could not connect back to it from ("No route
        to host"), where so few that a probe over the others can run."""
        said = self.said_no_way_back(where, hosts)
        said = {h: found for h, found in said.items() if h not in self.breaking}
        return said if said and len(hosts) - len(said) >= 2 else {}

    def said_no_way_back(
        self, where: list[str], hosts: list[str]
    ) -> dict[str, NoWayBack]:
        """The hosts among these that the launcher said, in the launches of
        these steps' folders, its daemons could not connect back to it from."""
        texts = [
            folders.read_text(os.path.join(folder, f"launcher.{stream}"))
            for folder in where
            for stream in ("stderr", "stdout")
        ]
        by_self_name = {self.inventory.self_name.get(h, h): h for h in hosts}
        said: dict[str, NoWayBack] = {}
        for found in no_way_back(*texts):
            host = found.host if found.host in hosts else by_self_name.get(found.host)
            if host:
                said.setdefault(host, found)
        return said

    def leave_out_no_way_back(self, probe: Step, hosts: list[str]) -> bool:
        """Where the launcher said, in the probe's launch or the whole
        group's, that its daemons on some of the hosts could not connect
        back to it, those hosts are left out (name_no_way_back). True where
        it left any out."""
        whole = [s for s in self.steps.ended if s.kind == "group"]
        said = self.no_way_back([s.folder for s in [probe] + whole[:1]], hosts)
        if said:
            self.name_no_way_back([h for h in hosts if h in said], said)
        return bool(said)

    def name_no_way_back(self, named: list[str], said: dict[str, NoWayBack]) -> None:
        """Names the hosts whose launcher daemons could not connect back, with
        the launcher's words, as one step, and leaves them out of the probe,
        which runs over the others: tried alone, each would only wait out a
        time limit to say the same."""
        one = len(named) == 1
        details = [
            f"{host}: the launcher's daemon there could not connect back to it at "
            f"{said[host].address} ({said[host].error})"
            for host in named[:10]
        ]
        if len(named) > 10:
            details.append(f"and {len(named) - 10} more hosts")
        details.append(
            f"the launcher said so itself, so {'it is' if one else 'they are'} not tried "
            "alone; the probe runs over the other hosts"
        )
        whom = named[0] if one else f"{len(named)} hosts"
        self.steps.found(
            "back",
            f"no way back to the launcher from {whom}",
            named,
            details,
            Result.FAIL,
            Cause.START,
        )
        self.breaking += named
        self.named += named
        self.inventory.bad.update(named)
        self.prove_no_way_back(named, said)

    def tell_no_way_back(self, failed_alone: dict[str, Step]) -> None:
        """Where the launcher said so only once the hosts were tried alone
        (its own daemon's words can come too late for the launches of
        many hosts, which end first), says it of those hosts, as though
        it had said it from the first. Not where so many said it that the
        launcher's side is the likelier fault."""
        hosts = [h for h in failed_alone if h in self.breaking]
        said: dict[str, NoWayBack] = {}
        for host in hosts:
            said.update(self.said_no_way_back([failed_alone[host].folder], [host]))
        if said and len(self.inventory.hosts) - len(said) >= 2:
            self.prove_no_way_back([h for h in hosts if h in said], said)

    def prove_no_way_back(self, named: list[str], said: dict[str, NoWayBack]) -> None:
        """What it proves that the launcher said it of these hosts alone."""
        one = len(named) == 1
        errors = sorted({said[h].error for h in named})
        self.proven.append(
            f"the launcher's daemons on {judge.listed(named)} could not connect back to "
            f"it ({', '.join(errors)}), while those on the other hosts did: the network "
            f"of {'that host' if one else 'these hosts'} is down (a cable, a switch "
            f"port{'' if one else ', or a switch they share'}?), though "
            f"{'it' if one else 'they'} can still be entered; look there first."
        )

    def not_launched(self, hosts: list[str]) -> tuple[StepRun, judge.ProbeJudgement]:
        """The probe over every host, where the whole group started on
        none of them: a launch over the same hosts would wait out its limit
        as well (a launcher whose daemons connect to each other starts
        nowhere where one of them cannot be reached), so it is not launched,
        and halves of the hosts look for what breaks it."""
        name = f"every pair of {len(hosts)} hosts (probe)"
        run = self.steps.begin("probe", name, "-", "-", hosts)
        run.seconds = 0.0
        finding = (
            "not launched: the whole group started on none of these hosts within its "
            "time limit, and a launch over all of them would wait as long"
        )
        return run, judge.ProbeJudgement(Result.FAIL, Cause.START, [finding])

    def cut_off(self, judgement: judge.ProbeJudgement, hosts: list[str]) -> list[str]:
        """The hosts that the probe gave up on, or, as often as it may
        start again, where they are fewer than half of the hosts: those
        whose ranks were stuck in MPI_Init when it was ended (the probe
        learns no more of the others' links while they wait), and those
        whose ranks died, which ended it. Where most were stuck, the few
        that got through are what stalled them (probe_silent_hosts); where
        most died, what they share is likelier the cause."""
        if judgement.given_up:
            return judgement.given_up
        if self.relaunches >= GIVE_UP_AT_MOST:
            return []
        for cut in (judgement.stuck, list(judgement.died)):
            if cut and 2 * len(cut) < len(hosts):
                return cut
        return []

    def give_up_on(
        self, run: StepRun, judgement: judge.ProbeJudgement, hosts: list[str]
    ) -> list[str]:
        """Ends the step of a probe given up on hosts, with their links that
        failed as steps of their own, which their retests prove apart;
        returns the other hosts, over which the probe starts again."""
        cut = self.cut_off(judgement, hosts)
        self.given_up += cut
        self.relaunches += 1
        assert judgement.probe is not None
        # A link of a cut host failed where its receiver reported the
        # greeting missing, also where the sender's own lines never came
        # (the probe was ended before they left it) and the probe's own
        # judgement left the link unproven. Not where a rank's death
        # explains it.
        failed = [
            replace(link, verdict=Result.FAIL)
            for link in judgement.probe.links
            if {link.source, link.dest} & set(cut)
            and not {link.source, link.dest} & set(judgement.died)
            and link.verdict in (Result.FAIL, Result.UNPROVEN)
            # Not the links of the rounds that the end cut short.
            and {link.opened, link.answered} & {"no-answer", "wrong", "error"}
        ]
        run.step.name = f"probe: given up on {judge.listed(cut)}"
        one = len(cut) == 1
        again = (
            f"the probe starts again without {'it' if one else 'them'}, and "
            f"{'its' if one else 'their'} links are tried alone"
        )
        if cut == list(judgement.died):
            run.step.details += [f for f in judgement.findings if " -> " not in f]
            run.step.details.append(
                f"the probe starts again without {'it' if one else 'them'}; "
                f"{'its' if one else 'their'} links are not known"
            )
            self.name_died(judgement.died)
        elif judgement.given_up:
            run.step.details.append(
                f"no greeting into {'it' if one else 'each of these hosts'} arrived over "
                "a connection that its sender opened, or none out of it arrived, from or "
                f"to the first {judge.GIVE_UP_AFTER} partners it met or more, while "
                f"greetings between other hosts did ({len(failed)} directed links "
                f"failed): {again}"
            )
        else:
            # Stuck: none of their links is known, and each is tried alone.
            run.step.details += [f for f in judgement.findings if " -> " not in f]
            run.step.details.append(again)
        self.steps.end(run, Result.FAIL, Cause.GIVEN_UP)
        self.steps.plan(1)
        stuck = [h for h in judgement.stuck if h in cut and h not in self.silent]
        self.record_links(judge.ProbeLinks(failed, stuck, [], []))
        return [h for h in hosts if h not in cut]

    def name_died(self, died: dict[str, str]) -> None:
        """Names the hosts whose probe ranks died while the others' ran on:
        a fault of each host (the memory another job holds, a crash of the
        library there), not of its links."""
        self.named += list(died)
        for host, how in died.items():
            self.died_of[host] = f"a rank of mpi-hello-pairs on it died ({how})"
        one = len(died) == 1
        self.proven.append(
            f"the probe's rank{'' if one else 's'} on {judge.listed(list(died))} died "
            f"({', '.join(sorted(set(died.values())))}) while those on the other "
            "hosts were running: look there first "
            f"({judge.death_hint(died.values())})."
        )

    def record_links(self, probe: judge.ProbeLinks) -> None:
        """Every link of the probe, as evidence for the conclusions, and
        each that failed as a step of its own, which its retests follow."""
        self.probed = True
        self.silent += probe.silent
        add_passes(self.passes, probe.passes())
        for link in probe.links:
            if link.verdict == Result.UNPROVEN:
                continue
            row = judge.evidence_row(link)
            self.evidence.append(row)
            if link.verdict != Result.FAIL:
                continue
            run = self.steps.begin("link", row.name, *row.hosts, row.hosts)
            run.seconds = 0.0
            said = judge.link_finding(link).split(" ", 3)[3]
            run.step.details.append(f"in the probe, {said}")
            self.steps.end(run, Result.FAIL, row.cause)

    def halving(self) -> Halving:
        """The search, by halves, for the hosts that break every launch."""
        return Halving(
            self.steps,
            self.inventory,
            self.tried,
            self.give_up_on,
            self.groups,
            self.breaking,
            self.proven,
            self.evidence,
            self.passes,
        )

    def probe_silent_hosts(self) -> bool:
        """Where most hosts were silent in the probe, the few that spoke
        are what stalled them: under MPICH a rank that cannot connect to a
        host stalls in MPI_Init, while that host gets through. The probe
        runs once more over the silent hosts alone; true where it passed,
        which proves every link among them."""
        silent = list(self.silent)
        if len(silent) < 2 or 2 * len(silent) <= len(self.inventory.hosts):
            return False
        self.steps.plan(1)
        judgement = self.run(silent, f"of the {len(silent)} hosts that stalled", False)
        return judgement is not None and judgement.passed

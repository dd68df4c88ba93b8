"""Groups of the program: the whole group, the groups that stand in for
the probe, the retests and follow-ups of two hosts, each a step whose
launch is judged from what it left in its folder."""

from __future__ import annotations

import os
import shutil
from dataclasses import dataclass, field
from typing import Callable, Generator, TextIO

from . import folders, judge
from .launches import Launches
from .recipe import Recipe, ranks_over_hosts, whole_group_ranks_a_host
from .preflight import Inventory
from .records import Plan, Step
from .steps import HeldProgress, Steps
from .supervise import Launch, drive_all
from .states import Cause, Ended, Result

# Groups of two launched side by side (retests and follow-ups): each is a
# launch of its own (under Slurm a step that overlaps the others), and a
# group of two is light.
GROUPS_AT_ONCE = 4
# How long a group started beside the pre-flight, which a host's pre-flight
# has failed, is given to end before it is killed and swept: it is not
# judged, and a launcher stuck on that host would hold the run for the
# whole grace.
UNJUDGED_GRACE = 1.0

# Asked once the whole group's launch has ended, with the index of its step
# and its judgement, before the group's findings are written.
AfterWholeGroup = Callable[[int, judge.Judgement], None]


@dataclass
class Groups:
    """Runs groups of the program over the hosts, as steps."""

    steps: Steps
    launches: Launches
    recipe: Recipe
    inventory: Inventory
    # The whole group, where it was started beside the pre-flight.
    early: Launch | None = None
    # Asked before a group runs again after the MPI's race in MPI_Init:
    # whatever was started beside its first run ends first.
    before_rerun: Callable[[], None] = field(default=lambda: None)
    # Groups of two started before their steps, each with the folder it
    # runs in, by (rank 0's host, rank 1's host): the steps adopt them.
    started: dict[tuple[str, str], tuple[Launch, str]] = field(default_factory=dict)

    def whole(self) -> tuple[str, int]:
        """The group of every host, rank r on host r mod H, so that rank
        0 greets rank 1 over the network (of two ranks where there is one
        host; of this machine, with no hosts given)."""
        options, hosts = self.recipe.options, self.inventory.whole_hosts()
        if options.mode == "local":
            return (
                f"this machine, {options.local_nprocs} processes",
                options.local_nprocs,
            )
        if len(hosts) == 1:
            return f"{hosts[0]} alone, 2 processes", 2
        each = whole_group_ranks_a_host(options.slots)
        out = list(self.inventory.kept_out)
        if not out:
            return f"all {len(hosts)} hosts, {each} ranks each", each * len(hosts)
        which = out[0] if len(out) == 1 else f"{len(out)} hosts"
        return (
            f"{len(hosts)} of {len(self.inventory.hosts)} hosts ({which} kept out), "
            f"{each} ranks each",
            each * len(hosts),
        )

    def start_whole_early(self) -> None:
        """With a hostfile, starts the whole group before the pre-flight,
        which then runs beside it: neither waits for the other, and the
        group needs nothing that the pre-flight finds. Under Slurm the two
        would be steps that wait for each other's processors. Its step comes
        after the pre-flight's, one a host."""
        if self.recipe.options.mode != "hosts":
            return
        _, nprocs = self.whole()
        hosts = self.inventory.hosts
        ranks = ranks_over_hosts(nprocs, hosts)
        folder = self.steps.make_folder(self.steps.begun + len(hosts) + 1)
        argv = self.recipe.group(folder, ranks, [self.recipe.options.program]).write()
        watch = self.recipe.group_watch(nprocs)
        self.early = self.launches.start(folder, argv, watch, self.recipe.env)

    def start_pairs(self, pairs: list[tuple[str, str]], root: str) -> None:
        """Starts the groups of two of ``pairs`` now, each in a folder of its
        own under ``root``, for steps to come."""
        program = [self.recipe.options.program]
        for a, b in pairs:
            folder = os.path.join(root, f"{a}-{b}")
            os.makedirs(folder, exist_ok=True)
            argv = self.recipe.group(folder, [a, b], program).write()
            watch = self.recipe.group_watch(2)
            launch = self.launches.start(folder, argv, watch, self.recipe.env)
            self.started[(a, b)] = (launch, folder)

    def end_unjudged(self, early: Launch, folder: str) -> Generator[Launch, None, None]:
        """Ends a whole group started beside the pre-flight, which a host's
        pre-flight has left unjudged, and records its end in ``folder``."""
        self.launches.engine.end(early, Ended.PREFLIGHT, UNJUDGED_GRACE)
        yield early
        folders.write_end(folder, early)

    def run(
        self,
        kind: str,
        name: str,
        nprocs: int,
        hosts: list[str],
        index: int = 0,
        out: TextIO | None = None,
        after: AfterWholeGroup | None = None,
    ) -> Generator[Launch, None, Step]:
        """One group step of ``nprocs`` ranks, rank r on host r mod count;
        rank 0's host sends, rank 1's receives. The group that
        start_whole_early started is the whole group's step."""
        early, self.early = (self.early, None) if kind == "group" else (None, None)
        ranks = ranks_over_hosts(nprocs, hosts)
        run = self.steps.begin(
            kind, name, ranks[0], ranks[1], hosts, index, bool(early), out=out
        )
        step = run.step
        if kind == "group":
            step.details += self.inventory.notes
        if early and len(hosts) < len(self.inventory.hosts):
            # Started over every host, before some were kept out: it is
            # ended unjudged, set apart, and the group runs without them.
            yield from self.end_unjudged(early, step.folder)
            folders.set_first_run_apart(step.folder)
            early = None
        adopted = (
            self.started.pop((ranks[0], ranks[1]), None) if kind == "apart" else None
        )
        if adopted and not early:
            # Its step's folder holds what it wrote, once it has ended.
            early, made = adopted
            yield early
            shutil.copytree(made, step.folder, dirs_exist_ok=True)
            # Its own time, not the time until its step came.
            run.seconds = early.seconds()
        if early:
            run.start = early.start
        failed = next((h for h in hosts if h in self.inventory.bad), "")
        if failed:
            if early:
                yield from self.end_unjudged(early, step.folder)
                step.details.append(
                    f"not judged: {failed} failed its pre-flight check (the group, started "
                    "beside it, was ended)"
                )
            else:
                step.details.append(f"not run: {failed} failed its pre-flight check")
            return self.steps.end(run, Result.SKIP)
        plan = self.recipe.plan(ranks, self.inventory.self_name)
        folders.write_plan(step.folder, plan)
        judgement = yield from self.launch_and_judge(step, plan, early, after)
        # A rank that the MPI library's own race in MPI_Init crashed says
        # nothing of the hosts: the group runs once more, and the second run
        # is the verdict; the first is kept beside it and named.
        if judgement.cause == Cause.INIT_RACE:
            self.before_rerun()
            first = folders.set_first_run_apart(step.folder)
            step.details = []
            judgement = yield from self.launch_and_judge(step, plan, None, after)
            step.details.append(
                f"the first run of this group crashed in MPI_Init ({first}): "
                f"{folders.first_finding(first)}"
            )
            if judgement.result == Result.PASS:
                judgement = judge.Judgement(Result.WARN, Cause.NONE)
                step.details.append(
                    "it passed when started again: a fault of the MPI library, which users' "
                    "jobs meet too, not of the hosts"
                )
        unproven = judge.unproven_placement(plan, self.inventory.unplaceable)
        if unproven:
            step.details.append(unproven)
            if judgement.result == Result.PASS:
                judgement = judge.Judgement(Result.WARN, Cause.NONE)
        return self.steps.end(run, judgement.result, judgement.cause)

    def launch_and_judge(
        self,
        step: Step,
        plan: Plan,
        launch: Launch | None,
        after: AfterWholeGroup | None,
    ) -> Generator[Launch, None, judge.Judgement]:
        """Runs the step's group (or watches the one started already), and
        judges it once the launch has ended; then tells ``after``, which may
        start the probe while the group's findings are written."""
        if launch is None:
            program = [self.recipe.options.program]
            argv = self.recipe.group(step.folder, plan.hosts, program).write()
            watch = self.recipe.group_watch(plan.nprocs)
            launch = self.launches.start(step.folder, argv, watch, self.recipe.env)
        folders.write_command(step.folder, step.name, launch.argv, launch.env)
        yield launch
        end = folders.write_end(step.folder, launch)
        judgement = judge.diagnose_group(plan, end, folders.split(step.folder, plan))
        if after:
            after(step.index, judgement)
        folders.write_findings(step.folder, judgement.findings)
        step.details += judgement.findings
        return judgement

    def drive(self, task: Generator[Launch, None, Step]) -> Step:
        return self.launches.engine.drive(task)  # type: ignore[return-value]

    def run_one(self, kind: str, name: str, nprocs: int, hosts: list[str]) -> Step:
        """One group, run to its end."""
        return self.drive(self.run(kind, name, nprocs, hosts))

    def run_pairs(
        self, kind: str, suffix: str, pairs: list[tuple[str, str]], at_once: int = 0
    ) -> None:
        """For each pair (A, B), the group of two of the program named
        "A -> B" and ``suffix``, a few side by side (``at_once``, where
        given). Their progress is
        printed in the order planned, each as soon as its group and those
        before it have ended."""
        if not pairs:
            return
        self.launches.settle()
        first = self.steps.take(len(pairs))
        outputs = [HeldProgress() for _ in pairs]
        tasks = [
            self.run(kind, f"{a} -> {b}{suffix}", 2, [a, b], first + offset, held)
            for offset, ((a, b), held) in enumerate(zip(pairs, outputs))
        ]
        done: set[int] = set()
        shown = [0]
        progress = self.steps.progress

        def on_done(index: int, _step: object) -> None:
            done.add(index)
            while shown[0] in done:
                progress.write(outputs[shown[0]].getvalue())
                progress.flush()
                shown[0] += 1

        at_once = at_once or GROUPS_AT_ONCE
        drive_all(tasks, self.launches.engine, at_once, on_done)  # type: ignore[arg-type]
        self.steps.in_order()

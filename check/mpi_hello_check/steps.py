"""The steps of a run: each numbered, with a folder of its own, begun and
ended with a line of progress, and counted against the steps planned."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Callable, TextIO

from .folders import write_details
from .records import Step
from .states import Cause, Result


@dataclass
class StepRun:
    """A step while it runs: its record, where its progress goes, when it
    began."""

    step: Step
    out: TextIO
    start: float
    quiet: bool = False
    seconds: float | None = None


@dataclass
class Steps:
    """The steps of one run, in the folder ``work``: those ended, how many
    have begun, and how many are planned, which the progress shows as
    [begun/planned]. Phases plan more as they learn of them."""

    work: str
    clock: Callable[[], float]
    progress: TextIO
    ended: list[Step] = field(default_factory=list)
    # The steps begun and not yet ended, by index.
    running: dict[int, Step] = field(default_factory=dict)
    begun: int = 0
    total: int = 0

    def folder(self, index: int) -> str:
        return os.path.join(self.work, f"step.{index}")

    def make_folder(self, index: int) -> str:
        """The folder of a step that starts its launch before it begins."""
        folder = self.folder(index)
        os.makedirs(folder)
        return folder

    def plan(self, count: int) -> None:
        """Plans ``count`` steps more."""
        self.total += count

    def take(self, count: int) -> int:
        """Numbers the next ``count`` steps at once, for steps that run side
        by side; returns the first."""
        first = self.begun + 1
        self.begun += count
        return first

    def begin(
        self,
        kind: str,
        name: str,
        source: str,
        dest: str,
        hosts: list[str],
        index: int = 0,
        made: bool = False,
        quiet: bool = False,
        out: TextIO | None = None,
    ) -> StepRun:
        """Begins the next step (or the step ``index`` taken before), in a
        folder that is made unless it was (``made``); a quiet step shows its
        progress only where it does not pass."""
        if not index:
            self.begun += 1
            index = self.begun
        folder = self.folder(index)
        if not made:
            os.makedirs(folder, exist_ok=True)
        self.total = max(self.total, index)
        step = Step(
            index, kind, "", "-", 0.0, name, source, dest, list(hosts), [], folder
        )
        run = StepRun(step, out or self.progress, self.clock(), quiet)
        self.running[index] = step
        if not quiet:
            run.out.write(f"[{index}/{self.total}] {name} ... ")
            run.out.flush()
        return run

    def end(self, run: StepRun, result: str, cause: str = Cause.NONE) -> Step:
        """Ends a step with its result, and shows it with its details."""
        step = run.step
        seconds = run.seconds if run.seconds is not None else self.clock() - run.start
        step.seconds = round(seconds + 1e-9, 1)
        step.result, step.cause = result, cause or Cause.NONE
        write_details(step)
        self.ended.append(step)
        self.running.pop(step.index, None)
        if run.quiet:
            if result == Result.PASS:
                return step
            run.out.write(f"[{step.index}/{self.total}] {step.name} ... ")
        run.out.write(f"{result} ({step.seconds:.1f} s)\n")
        for line in step.details:
            run.out.write(f"      {line}\n")
        run.out.flush()
        return step

    def found(
        self,
        kind: str,
        name: str,
        hosts: list[str],
        details: list[str],
        result: str,
        cause: str = Cause.NONE,
    ) -> Step:
        """A step that launches nothing, of what the run found: planned,
        begun and ended at once."""
        self.plan(1)
        run = self.begin(kind, name, "-", "-", hosts)
        run.seconds = 0.0
        run.step.details += details
        return self.end(run, result, cause)

    def in_order(self) -> None:
        """The ended steps in the order planned, after steps that ran side
        by side."""
        self.ended.sort(key=lambda step: step.index)


class HeldProgress:
    """A step's progress, held until the steps before it have shown
    theirs."""

    def __init__(self) -> None:
        self.parts: list[str] = []

    def write(self, text: str) -> None:
        self.parts.append(text)

    def flush(self) -> None:
        pass

    def getvalue(self) -> str:
        return "".join(self.parts)

"""The launches of a run, each in its step's folder, one at a time: a
launch that was let go on by itself (the probe, once its lines are in) is
settled before the next starts."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Mapping

from .folders import write_end
from .supervise import Engine, Launch, Watch


@dataclass
class Launches:
    """Starts launches in their steps' folders, through the run's one
    engine."""

    engine: Engine
    detached: list[tuple[str, Launch]] = field(default_factory=list)

    def start(
        self,
        folder: str,
        argv: list[str],
        watch: Watch,
        env: Mapping[str, str],
    ) -> Launch:
        """Starts a launch in its step's folder, once what was let go on by
        itself has ended: two launches never run at once."""
        self.settle()
        return self.engine.start(
            argv,
            dict(env),
            os.path.join(folder, "launcher.stdout"),
            os.path.join(folder, "launcher.stderr"),
            watch,
            os.path.join(folder, "agents"),
        )

    def wait(self, folder: str, launch: Launch) -> None:
        """Waits until the launch may be judged: its end, or its release,
        after which it goes on by itself and is settled later."""
        self.engine.wait([launch])
        if launch.running:
            self.detached.append((folder, launch))

    def settle(self) -> None:
        """Waits for each launch that was let go on by itself to end (or be
        ended, once its grace has passed), and records its end."""
        for folder, launch in self.detached:
            self.engine.run_until(lambda: not launch.running)
            write_end(folder, launch)
        self.detached = []

    def end(self, launch: Launch, how: str) -> None:
        """Ends a launch, and waits until it has."""
        self.engine.end(launch, how)
        self.engine.run_until(lambda: not launch.running)

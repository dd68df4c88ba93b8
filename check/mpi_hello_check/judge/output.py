"""A launcher's output, split by rank: its lines read back by the tags
that the launcher leads each rank's lines with (its dialect, from
``launchers``), each rank's reported host, and the launcher's own words."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

from .. import tags
from ..expected import expected_stdout
from ..launchers import GroupLauncher, Srun, launcher_for, srun_mpi_plugin
from ..records import Plan


@dataclass
class Split:
    """A launch's tagged output, split: each rank's reported host and
    streams, the launcher's own lines, and its noise."""

    hosts: dict[int, str] = field(default_factory=dict)
    streams: dict[tuple[int, str], str] = field(default_factory=dict)
    own: dict[str, str] = field(default_factory=lambda: {"stdout": "", "stderr": ""})
    noise: str = ""

    def stdout(self, rank: int) -> str:
        return self.streams.get((rank, "stdout"), "")

    def stderr(self, rank: int) -> str:
        return self.streams.get((rank, "stderr"), "")


def rank_of(tag: str) -> int:
    return int(re.findall(r"\d+", tag)[-1])


def split_output(
    launcher: GroupLauncher, stdout_lines: list[str], stderr_lines: list[str]
) -> Split:
    """Splits what the launcher wrote (its standard output, then its
    standard error, a line each) into each rank's streams, by the tags that
    it leads each rank's lines with; the first line a rank writes with
    tags.RANK_HOST on standard output is the host it reports."""
    dialect = launcher.tags()
    split = Split()
    streams: dict[tuple[int, str], list[str]] = {}
    own: dict[str, list[str]] = {"stdout": [], "stderr": []}
    noise: list[str] = []
    for stream, lines in (("stdout", stdout_lines), ("stderr", stderr_lines)):
        for line in lines:
            if launcher.is_noise(line):
                noise.append(line)
                continue
            if dialect.own and (m := dialect.own.match(line)):
                own[stream].append(line[m.end() :])
                continue
            m = dialect.rank.match(line)
            if not m:
                own[stream].append(line)
                continue
            rank = rank_of(m[0])
            text = line[m.end() :]
            if (
                stream == "stdout"
                and text.startswith(tags.RANK_HOST)
                and rank not in split.hosts
            ):
                split.hosts[rank] = text[len(tags.RANK_HOST) :]
            else:
                streams.setdefault((rank, stream), []).append(text)
    split.streams = {key: "".join(f"{l}\n" for l in v) for key, v in streams.items()}
    split.own = {key: "".join(f"{l}\n" for l in v) for key, v in own.items()}
    split.noise = "".join(f"{line}\n" for line in noise)
    return split


def plan_launcher(plan: Plan) -> GroupLauncher:
    """The launcher that ran a planned group, as far as its output goes."""
    launcher = launcher_for(
        plan.launcher_flavour, plan.launcher_version, [plan.launcher_path]
    )
    if plan.mode == "slurm":
        return Srun(launcher, srun_mpi_plugin(plan.launcher_flavour))
    return launcher


def lines_of(text: str) -> list[str]:
    lines = text.replace("\0", "").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def group_output_complete(plan: Plan, split: Split) -> bool:
    """Whether every rank of the planned group has reported its host, and
    rank 0 and rank 1 have written as many whole lines as they must, right
    or wrong."""
    if any(rank not in split.hosts for rank in range(plan.nprocs)):
        return False
    for rank in (0, 1):
        if split.stdout(rank).count("\n") < expected_stdout(plan.nprocs, rank).count(
            "\n"
        ):
            return False
    return True


def ranks_that_wrote(launcher: GroupLauncher, lines: list[str], prefix: str) -> int:
    """How many ranks wrote a line that begins with ``prefix``."""
    rank_tag = launcher.tags().rank
    ranks = set()
    for line in lines:
        m = rank_tag.match(line)
        if m and line[m.end() :].startswith(prefix):
            ranks.add(rank_of(m[0]))
    return len(ranks)

"""The layout of a run's folder: a folder a step, which keeps what its
launch was judged by (its plan, how it ended, the launcher's output split
by rank, the findings) and a command that starts its group again as it
ran."""

from __future__ import annotations

import os
import shlex
import shutil

from . import judge
from .launchers import MPI_ENVIRONMENT
from .records import End, Plan, Step, write_atomically
from .supervise import Launch
from .states import Ended


def read_text(path: str) -> str:
    """A file's text, bytes that are not UTF-8 kept as they were; empty
    where it cannot be read."""
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", "surrogateescape")
    except OSError:
        return ""


def write_text(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as file:
        file.write(text)


def lines_text(lines: list[str]) -> str:
    return "".join(f"{line}\n" for line in lines)


def write_plan(folder: str, plan: Plan) -> None:
    write_atomically(os.path.join(folder, "plan"), plan.text())


def read_plan(folder: str) -> Plan:
    return Plan.parse(read_text(os.path.join(folder, "plan")))


def write_details(step: Step) -> None:
    write_atomically(os.path.join(step.folder, "details"), lines_text(step.details))


def write_findings(folder: str, findings: list[str]) -> None:
    write_text(os.path.join(folder, "findings"), lines_text(findings))


def first_finding(folder: str) -> str:
    return read_text(os.path.join(folder, "findings")).split("\n")[0]


def write_command(folder: str, name: str, argv: list[str], env: dict[str, str]) -> None:
    """A script that starts the group again as it ran, with the
    environment of the MPI libraries and launchers that it ran with."""
    lines = [
        "#!/usr/bin/env bash",
        f"# {name}: the group that mpi-hello-check started; run this file to start it again.",
    ]
    lines += [
        f"export {key}={shlex.quote(value)}"
        for key, value in sorted(env.items())
        if MPI_ENVIRONMENT.match(key)
    ]
    lines.append("exec " + " ".join(shlex.quote(word) for word in argv))
    path = os.path.join(folder, "command")
    write_atomically(path, lines_text(lines))
    os.chmod(path, 0o755)


def write_end(folder: str, launch: Launch) -> End:
    """The end of a launch, in its folder: what the launcher wrote after
    it was asked to end is kept apart."""
    if launch.running:
        end = End(None, None, Ended.DETACHED, launch.complete_seconds())
    else:
        end = End(
            launch.status,
            launch.seconds(),
            launch.ended,
            launch.complete_seconds(),
            launch.died_seconds(),
        )
        if launch.ended != Ended.SELF and launch.stderr_at_end is not None:
            path = os.path.join(folder, "launcher.stderr")
            with open(path, "rb") as file:
                data = file.read()
            with open(os.path.join(folder, "launcher-after-end.stderr"), "wb") as file:
                file.write(data[launch.stderr_at_end :])
            with open(path, "wb") as file:
                file.write(data[: launch.stderr_at_end])
            launch.stderr_at_end = None
    write_atomically(os.path.join(folder, "end"), end.text())
    return end


def write_split(folder: str, split: judge.Split) -> None:
    """A launch's split output as files of its folder: ranks/rank.N.stdout,
    .stderr and .host, launcher-own.stdout and .stderr, launcher-noise."""
    ranks = os.path.join(folder, "ranks")
    if os.path.isdir(ranks):
        shutil.rmtree(ranks)
    os.makedirs(ranks)
    for rank, host in split.hosts.items():
        write_text(os.path.join(ranks, f"rank.{rank}.host"), f"{host}\n")
    for (rank, stream), text in split.streams.items():
        write_text(os.path.join(ranks, f"rank.{rank}.{stream}"), text)
    for stream, text in split.own.items():
        write_text(os.path.join(folder, f"launcher-own.{stream}"), text)
    write_text(os.path.join(folder, "launcher-noise"), split.noise)


def split(folder: str, plan: Plan) -> judge.Split:
    """The launcher's output, split by rank, also into each rank's files
    in the folder (ranks/rank.N.stdout, .stderr, .host)."""
    parts = judge.split_output(
        judge.plan_launcher(plan),
        judge.lines_of(read_text(os.path.join(folder, "launcher.stdout"))),
        judge.lines_of(read_text(os.path.join(folder, "launcher.stderr"))),
    )
    write_split(folder, parts)
    return parts


# What a rerun keeps of the first run, apart from it.
_FIRST_RUN = ("ranks", "end", "findings")


def set_first_run_apart(folder: str) -> str:
    """Moves what a launch left in its step's folder to first-run/ there,
    so that the step runs again in the same folder; returns first-run/."""
    first = os.path.join(folder, "first-run")
    os.makedirs(first)
    for entry in os.listdir(folder):
        if entry.startswith("launcher") or entry in _FIRST_RUN:
            os.rename(os.path.join(folder, entry), os.path.join(first, entry))
    return first

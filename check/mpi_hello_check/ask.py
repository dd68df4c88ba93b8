"""The launcher's rules, asked from the shell: the build, run.sh and the
suite read them here rather than keep rules of their own.

    python3 -m mpi_hello_check.ask identify MPIEXEC...
        "FLAVOUR;VERSION;NAME", which the build records in launcher.json.
    python3 -m mpi_hello_check.ask RECORD shell
        The build's record (launcher.json) as bash values: the launcher and
        what it is, what run.sh adds to a group, the launcher's habits that
        the suite plans around, and the program's expected lines. The build
        writes it once, so that run.sh starts no Python.
    python3 -m mpi_hello_check.ask RECORD QUESTION ARG...
        The suite's questions (see QUESTIONS); lists come a word a NUL, so
        that the shell reads them whole (mapfile -d '').
"""

from __future__ import annotations

import os
import shlex
import sys
from typing import Callable

from . import expected, judge
from .folders import write_split
from .launchers import (
    Launcher,
    UnknownLauncher,
    identify,
    is_root,
    launcher_from_record,
    mpi_name,
    physical_cores,
    rank_file,
    srun_mpi_plugin,
)

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# rank-exec lies beside the package, in the sources as where it is installed.
RANK_EXEC = os.path.join(PACKAGE_PARENT, "rank-exec")


def _bash_array(words: list[str] | tuple[str, ...]) -> str:
    return f"({' '.join(shlex.quote(word) for word in words)})"


def _bash_string(text: str) -> str:
    """A bash word that is exactly ``text``, line feeds included."""
    return (
        "$'" + text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n") + "'"
    )


def shell_record(record: str, launcher: Launcher) -> str:
    """The build's record as bash assignments."""
    cores = physical_cores()
    values = {
        "MPIEXEC": _bash_array(launcher.mpiexec),
        "MPIEXEC_NUMPROC_FLAG": _bash_array(launcher.numproc_flag),
        "MPIEXEC_PREFLAGS": _bash_array(launcher.preflags),
        "MPIEXEC_POSTFLAGS": _bash_array(launcher.postflags),
        "LAUNCHER_FLAVOUR": launcher.flavour,
        "LAUNCHER_VERSION": launcher.version,
        "LAUNCHER_NAME": shlex.quote(launcher.name),
        # Where to ask the rest (ask_launcher in the suite).
        "LAUNCHER_RECORD": shlex.quote(os.path.abspath(record)),
        "CHECK_PYTHON": shlex.quote(sys.executable),
        "CHECK_PACKAGE_PARENT": shlex.quote(PACKAGE_PARENT),
        "RANK_EXEC": shlex.quote(RANK_EXEC),
        # What a group needs on this machine, for the user who built it, up
        # to its cores and past them (run.sh).
        "LAUNCHER_CORES": str(cores),
        "LAUNCHER_FLAGS_WITHIN_CORES": _bash_array(
            launcher.rule_flags(cores, is_root(), cores)
        ),
        "LAUNCHER_FLAGS_PAST_CORES": _bash_array(
            launcher.rule_flags(cores + 1, is_root(), cores)
        ),
        # The launcher's habits that the suite plans around (1 or 0).
        "LAUNCHER_WAITS_FOR_LOST_HOSTS": str(int(launcher.waits_for_lost_hosts())),
        "LAUNCHER_HANGS_LEAVING_OVER_TCP": str(int(launcher.hangs_leaving_over_tcp())),
        "SRUN_MPI_PLUGIN": srun_mpi_plugin(launcher.flavour),
        "LAUNCHER_INIT_RACE_WORDS": shlex.quote(launcher.init_race_words()),
        # The program's lines, byte for byte.
        "COUNT_LINE_START": _bash_string(expected.COUNT_LINE_START),
        "GREETING_LINE": _bash_string(expected.GREETING_LINE),
    }
    lines = [
        "# shellcheck shell=bash disable=SC2034 # read by whoever sources it",
        f"# Written by the build from {os.path.abspath(record)}: the MPI launcher",
        "# it runs the program with, in the words of the check's launchers module.",
    ]
    return (
        "\n".join(lines + [f"{name}={value}" for name, value in values.items()]) + "\n"
    )


def _apps(words: list[str]) -> list[tuple[int, list[str]]]:
    """NPROCS PROGRAM [ARG...] [: NPROCS PROGRAM [ARG...]]..."""
    apps: list[tuple[int, list[str]]] = []
    current: list[str] = []
    for word in [*words, ":"]:
        if word != ":":
            current.append(word)
            continue
        if len(current) < 2 or not current[0].isdigit():
            raise ValueError("each app is NPROCS PROGRAM [ARG...]")
        apps.append((int(current[0]), current[1:]))
        current = []
    return apps


def _group(launcher: Launcher, args: list[str]) -> list[str]:
    """OUTPUT OUTDIR [LAUNCHER_FLAG...] -- NPROCS PROGRAM [ARG...] [: ...]"""
    output, outdir, *rest = args
    if output not in ("files", "tagged", "merged") or "--" not in rest:
        raise ValueError("group OUTPUT OUTDIR [FLAG...] -- NPROCS PROGRAM [ARG...]")
    cut = rest.index("--")
    machine = (is_root(), physical_cores())
    apps = _apps(rest[cut + 1 :])
    return launcher.group_command(
        output, outdir, rest[:cut], apps, RANK_EXEC, machine
    ).write()


def _hosts_flags(launcher: Launcher, args: list[str]) -> list[str]:
    """HOSTFILE AGENT SUBNET IFACE HOST..."""
    hostfile, agent, subnet, iface, *hosts = args
    return launcher.hosts_flags(hostfile, agent, subnet, iface, hosts).write()


def _environment(values: dict[str, str]) -> list[str]:
    return [f"{name}={value}" for name, value in values.items()]


def _read(path: str) -> str:
    with open(path, errors="replace") as file:
        return file.read()


def _split(launcher: Launcher, args: list[str]) -> list[str]:
    """OUTDIR: the launcher's tagged output there, split into each rank's
    files as the check splits it."""
    (outdir,) = args
    split = judge.split_output(
        launcher,
        judge.lines_of(_read_if_there(os.path.join(outdir, "launcher.stdout"))),
        judge.lines_of(_read_if_there(os.path.join(outdir, "launcher.stderr"))),
    )
    write_split(outdir, split)
    return []


def _files(paths: list[str]) -> list[str]:
    """The files of ``paths``, and of the folders among them."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            names = sorted(os.listdir(path))
            files += [os.path.join(path, name) for name in names]
        else:
            files.append(path)
    return [path for path in files if os.path.isfile(path)]


def _read_if_there(path: str) -> str:
    return _read(path) if os.path.exists(path) else ""


def _without_report(launcher: Launcher, args: list[str]) -> str:
    """FILE: its lines but those of the transport report."""
    (path,) = args
    report = launcher.transport_report_lines()
    lines = _read(path).splitlines(keepends=True)
    return "".join(line for line in lines if not report.search(line))


def _without_noise(launcher: Launcher, args: list[str]) -> str:
    """FILE: its lines but the launcher's known noise, which the check sets
    apart too (Launcher.noise)."""
    (path,) = args
    lines = _read_if_there(path).splitlines(keepends=True)
    return "".join(line for line in lines if not launcher.is_noise(line.rstrip("\n")))


# Each question: what it prints, from the launcher and its words; a list is
# printed a word a NUL, a text as it is.
QUESTIONS: dict[str, Callable[[Launcher, list[str]], list[str] | str]] = {
    "group": _group,
    "hosts-flags": _hosts_flags,
    "rank-file": lambda launcher, args: rank_file(args[0], int(args[1]), args[2]),
    "tcp-transports": lambda launcher, args: _environment(
        launcher.tcp_transports(args[0])
    ),
    "transport-report-flags": lambda launcher, args: launcher.transport_report()[0],
    "transport-report-environment": lambda launcher, args: _environment(
        launcher.transport_report()[1]
    ),
    "transport-to-peer": lambda launcher, args: launcher.transport_to_peer(
        _read(args[0]), _read(args[1]), int(args[2])
    ),
    "without-transport-report": _without_report,
    "without-noise": _without_noise,
    "split": _split,
}

USAGE = (
    "usage: python3 -m mpi_hello_check.ask identify MPIEXEC...\n"
    "       python3 -m mpi_hello_check.ask RECORD shell\n"
    f"       python3 -m mpi_hello_check.ask RECORD {'|'.join(QUESTIONS)}"
    "|init-race ARG..."
)


def main(argv: list[str]) -> int:
    if len(argv) >= 2 and argv[0] == "identify":
        try:
            kind, version = identify(argv[1:])
        except UnknownLauncher as error:
            print(error, file=sys.stderr)
            return 1
        print(f"{kind.flavour};{version};{mpi_name(kind.flavour)}")
        return 0
    if len(argv) < 2:
        print(USAGE, file=sys.stderr)
        return 2
    record, question, args = argv[0], argv[1], argv[2:]
    try:
        launcher = launcher_from_record(record)
    except (OSError, ValueError, KeyError, UnknownLauncher) as error:
        print(f"ask: the build's record {record} does not do: {error}", file=sys.stderr)
        return 2
    if question == "shell":
        sys.stdout.write(shell_record(record, launcher))
        return 0
    if question == "init-race":
        # Exit 0 where one of the files, or of the files in one of the
        # folders (each rank's), shows the library's race in MPI_Init.
        return 0 if any(launcher.init_race(_read(path)) for path in _files(args)) else 1
    if question not in QUESTIONS:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        answer = QUESTIONS[question](launcher, args)
    except (ValueError, IndexError, OSError) as error:
        print(f"ask {question}: {error or 'wrong words'}\n{USAGE}", file=sys.stderr)
        return 2
    if isinstance(answer, str):
        sys.stdout.write(answer)
    else:
        sys.stdout.write("".join(f"{word}\0" for word in answer))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

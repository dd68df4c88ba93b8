"""mpi-hello-check's command line, and its run as a list of phases."""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from . import judge, report
from .hosts import InputError, read_hostfile, slurm_hosts
from .launchers import Launcher, launcher_from_record, program_mpi_flavour
from .records import RunRecord, write_atomically
from .options import Options
from .run import Check
from .supervise import Interrupted, raise_interrupted

USAGE = """\
usage: mpi-hello-check [--hostfile FILE | --slurm] [OPTION...]

Where it runs (one of):
  --hostfile FILE   the hosts in FILE (one a line; lines starting with # are
                    ignored, and so are words after the name, but slots=N
                    or host:N, the whole group's ranks a host, 2 to 4),
                    entered with ssh or the agent below
  --slurm           the nodes of the Slurm allocation it runs in, with srun
                    (chosen by itself when SLURM_JOB_ID is set)
  (neither)         this machine alone

Options:
  --all-pairs       after the whole group, every pair of hosts, in one launch
                    of the pair probe (the default)
  --quick           after the whole group, one round of the pair probe: each
                    host of the file's first half with the one as far into
                    its second half, both ways, for a first look
  --ring            after the whole group, groups of two in a ring, with the
                    program alone, where the probe cannot be installed
  --agent COMMAND   enter hosts with COMMAND instead of ssh (also
                    MPI_HELLO_CHECK_AGENT); it is given a host and a command,
                    as ssh is
  --iface NAME      keep the launcher's and the messages' traffic on the
                    network interface NAME
  -n NPROCS         the size of the group on this machine alone (default 4)
  --program PATH    the program to start (default: the mpi-hello beside this
                    command); it must be at the same path on every host
  --timeout SECONDS the time limit of each group (default 60)
  --junit FILE      also write the verdict as a JUnit XML report, which CI
                    systems read
  --json FILE       also write the run's whole record as JSON, for your own
                    tools
  --slow-factor F   warn of a link whose bandwidth is below the median of
                    all links by more than F times, or whose round trip is
                    above it by more than F times, and of a host that takes F
                    times the others' time to enter or to start MPI
                    (default 4)
  --report DIR      write a page of the matrix of directed links, coloured
                    by their speed, to DIR/index.html, and the links as CSV
                    to DIR/links.csv
  --good-hosts FILE write the hostfile's lines of the hosts that passed
                    everything to FILE (under Slurm, the verdict also gives
                    the --exclude= list of the nodes that did not)
  --keep            keep the launchers' output also when everything passed
  --again RECORD    run nothing: report again what a run recorded (the run.json
                    of its kept folder, or its --json FILE), with the reports
                    asked for
  -h, --help        this text

Exit status: 0 when every step passed or warned, 1 when one did not, 2 when
the command line or the hostfile is wrong (nothing has run then).
"""

_VALUED = {
    "--hostfile": "hostfile",
    "--agent": "agent",
    "--iface": "iface",
    "-n": "local_nprocs",
    "--program": "program",
    "--timeout": "time_limit",
    "--junit": "junit",
    "--json": "json",
    "--slow-factor": "slow_factor",
    "--good-hosts": "good_hosts",
    "--report": "report",
    "--again": "again",
}


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise InputError(f"{message} (see --help)")


def parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog="mpi-hello-check", add_help=False, allow_abbrev=False, exit_on_error=False
    )
    for flag, dest in _VALUED.items():
        p.add_argument(flag, dest=dest)
    p.add_argument("--slurm", dest="mode", action="store_const", const="slurm")
    p.add_argument("--all-pairs", dest="pair_mode", action="store_const", const="pairs")
    p.add_argument("--ring", dest="pair_mode", action="store_const", const="ring")
    p.add_argument("--quick", dest="pair_mode", action="store_const", const="quick")
    p.add_argument("--keep", action="store_true")
    p.add_argument("-h", "--help", action="store_true")
    return p


def _given_or(value: str | None, variable: str) -> str:
    """An option's value where it was given (even empty), else the
    environment's."""
    return value if value is not None else os.environ.get(variable, "")


def parse_options(argv: list[str], self_dir: str) -> Options | None:
    """The options, checked; None where help was asked for."""
    for i, word in enumerate(argv):
        if word in _VALUED and i == len(argv) - 1:
            raise InputError(f"{word} needs a value (see --help)")
    try:
        values, unknown = parser().parse_known_args(argv)
    except argparse.ArgumentError as error:
        raise InputError(f"{error.argument_name} needs a value (see --help)") from None
    if unknown:
        raise InputError(f"unknown option '{unknown[0]}' (see --help)")
    if values.help:
        return None
    options = Options(
        mode="hosts" if values.hostfile is not None else (values.mode or ""),
        hostfile=values.hostfile or "",
        program=values.program or os.path.join(self_dir, "mpi-hello"),
        agent=_given_or(values.agent, "MPI_HELLO_CHECK_AGENT"),
        iface=values.iface or "",
        junit=values.junit or "",
        json=values.json or "",
        pair_mode=values.pair_mode or "pairs",
        keep=values.keep,
        slow_factor=values.slow_factor or "4",
        good_hosts=values.good_hosts or "",
        report=values.report or "",
        again=values.again or "",
    )
    if values.mode == "slurm" and values.hostfile is not None:
        options.mode = (
            "slurm" if argv.index("--slurm") > argv.index("--hostfile") else "hosts"
        )
    numbers = {}
    for name, value in (
        ("-n", values.local_nprocs or "4"),
        ("--timeout", values.time_limit or "60"),
    ):
        if not re.fullmatch(r"[0-9]{1,6}", value):
            raise InputError(f"-n and --timeout take whole numbers, not '{value}'")
        numbers[name] = int(value)
    options.local_nprocs, options.time_limit = numbers["-n"], numbers["--timeout"]
    if options.time_limit <= 0:
        raise InputError("--timeout must be at least 1 second")
    if (
        not re.fullmatch(r"[0-9]{1,4}(\.[0-9]{1,3})?", options.slow_factor)
        or float(options.slow_factor) <= 1
    ):
        raise InputError(
            f"--slow-factor takes a number above 1, such as 4 or 2.5, not '{options.slow_factor}'"
        )
    if options.local_nprocs < 2:
        raise InputError(
            f"a group of {options.local_nprocs} has no rank 1 to greet; give -n 2 or more"
        )
    if options.iface and not re.fullmatch(r"[A-Za-z0-9_.:@-]+", options.iface):
        raise InputError(f"'{options.iface}' is not a network interface's name")
    if not options.mode:
        options.mode = "slurm" if os.environ.get("SLURM_JOB_ID") else "local"
    return options


def choose_hosts(options: Options) -> list[str]:
    """The hosts to check, by mode."""
    if options.mode == "hosts":
        hosts = read_hostfile(options.hostfile)
    elif options.mode == "slurm":
        nodes = os.environ.get("SLURM_JOB_NODELIST", "")
        if not nodes:
            raise InputError(
                "--slurm runs inside an allocation; start it with salloc, or in an sbatch job"
            )
        listing = subprocess.run(
            ["scontrol", "show", "hostnames", nodes],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        ).stdout
        hosts = slurm_hosts(listing.split())
    else:
        return [os.uname().nodename]
    for note in hosts.notes:
        print(f"mpi-hello-check: {note}", file=sys.stderr)
    options.slots = min(hosts.slots.values(), default=0)
    return hosts.names


def load_launcher(support_dir: str) -> Launcher:
    """The launcher that the build recorded beside the check."""
    path = os.path.join(support_dir, "launcher.json")
    try:
        return launcher_from_record(path)
    except (OSError, ValueError, KeyError):
        raise InputError(
            f"{path} is missing; reinstall mpi-hello (its package, or 'cmake --install')"
        ) from None


def main(argv: list[str], self_dir: str, support_dir: str) -> int:
    """The check, phase by phase: options, hosts, set-up, the plan, the
    whole group beside the pre-flight, the groups and the probe, the
    follow-ups, the report."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="surrogateescape")  # type: ignore[attr-defined]
    check = None
    try:
        options = parse_options(argv, self_dir)
        if options is None:
            sys.stdout.write(USAGE)
            return 0
        if options.again:
            return report_again(options)
        launcher = load_launcher(support_dir)
        hosts = choose_hosts(options)
        options.program = os.path.realpath(options.program)
        if options.mode == "local" and not os.access(options.program, os.X_OK):
            raise InputError(
                f"{options.program} is not there (or not executable); give its path with --program"
            )
        work = tempfile.mkdtemp(
            prefix="mpi-hello-check.", dir=os.environ.get("TMPDIR") or "/tmp"
        )
        signal.signal(signal.SIGINT, raise_interrupted)
        signal.signal(signal.SIGTERM, raise_interrupted)
        flavour = program_mpi_flavour(options.program)
        check = Check(
            options, launcher, support_dir, hosts, work, program_flavour=flavour
        )
        sys.stderr.write(check.announce())
        return finish(check, check.run())
    except InputError as error:
        for note in error.notes:
            print(f"mpi-hello-check: {note}", file=sys.stderr)
        print(f"mpi-hello-check: {error}", file=sys.stderr)
        return 2
    except Interrupted:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        where = "nowhere yet"
        if check is not None:
            check.engine.end_all()
            where = check.work
        sys.stderr.write(
            f"\nmpi-hello-check: interrupted; the launchers' output is kept in {where}\n"
        )
        return 130


def finish(check: Check, record: RunRecord) -> int:
    """The run's record, with its conclusions and verdict, presented; kept
    in the run's folder, which is removed unless a step failed or it was to
    be kept."""
    options = check.options
    _, failed, warned = report.counts(record)
    if failed + warned:
        inventory = check.inventory
        conclusions = judge.infer_suspects(
            record.steps + record.evidence, inventory.launching, inventory.here
        )
        record.conclusions = conclusions.lines + check.proven
        record.named += conclusions.suspects
    record.verdict = report.verdict(record)
    record.status = 1 if failed else 0
    present(record, options, options.slow_factor)
    write_atomically(os.path.join(check.work, "run.json"), record.to_json())
    if record.status == 0 and not options.keep:
        shutil.rmtree(check.work, ignore_errors=True)
    elif record.status == 0:
        sys.stdout.write(f"(the launchers' output is kept in {check.work})\n")
    sys.stdout.flush()
    return record.status


def report_again(options: Options) -> int:
    """What a run recorded, presented again, without running anything."""
    try:
        with open(options.again, encoding="utf-8", errors="surrogateescape") as file:
            record = RunRecord.from_json(file.read())
    except OSError as error:
        raise InputError(f"cannot read the record {options.again}: {error.strerror}")
    except (ValueError, KeyError, TypeError) as error:
        raise InputError(
            f"{options.again} is not a run's record of this mpi-hello-check ({error}); "
            "give the run.json of a kept run's folder, or a --json FILE"
        ) from None
    present(record, options, f"{record.slow_factor:g}")
    sys.stdout.flush()
    return record.status


def present(record: RunRecord, options: Options, factor_words: str) -> None:
    """The table, the findings, the hosts fit to use and the verdict, on
    standard output, and the reports asked for, all from the record."""
    _, failed, warned = report.counts(record)
    out = ["\n", report.table(record.steps)]
    if failed + warned:
        out += ["\nwhat to look at:\n", report.findings(record)]
    out.append("\n")
    unfit = report.unfit_hosts(record)
    if record.mode == "slurm" and unfit:
        out.append(f"nodes that did not pass: --exclude={','.join(unfit)}\n")
    if options.good_hosts:
        hostfile = options.hostfile if record.mode == "hosts" else ""
        out.append(report.write_good_hosts(record, options.good_hosts, hostfile))
    if options.report:
        out.append(report.write_page(record, options.report, factor_words))
    out.append(f"{record.verdict}\n")
    sys.stdout.write("".join(out))
    if options.json:
        write_atomically(options.json, record.to_json())
    if options.junit:
        write_atomically(options.junit, report.junit(record))

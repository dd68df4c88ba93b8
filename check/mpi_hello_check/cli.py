"""mpi-hello-check's command line, its run, and its end whatever ends it."""

from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
from typing import Callable, Iterator

from . import drain, judge, metrics, report
from .baseline import SPREAD_RUNS, Past, links_in_common, past_of
from .history import History, last_proven, read_record
from .hosts import HostList, InputError, listed_hosts, read_hostfile, slurm_hosts
from .launchers import (
    Launcher,
    launcher_from_record,
    mpi_name,
    physical_cores,
    program_mpi_flavour,
)
from .outputs import Output, prove_file, prove_folder, write_file
from .records import RunRecord, Session, write_atomically
from .options import Options
from .run import Check
from .streams import broken_pipe_status, guard_standard_streams
from .supervise import Interrupted, raise_interrupted

# The ranks that -n may start on this machine alone, for each of its cores,
# and past --many-ranks; beyond those the launcher itself would be the test.
RANKS_A_CORE_AT_MOST = 4
LOCAL_RANKS_AT_MOST = 1024
# The folders of runs that were kept (failed, ended early, or --keep) that
# stay beside a new run's; the oldest go first.
KEPT_RUNS_AT_MOST = 20

USAGE = f"""\
usage: mpi-hello-check [--hostfile FILE | --hosts LIST | --slurm] [OPTION...]
       mpi-hello-check --again RECORD [--json FILE] [--junit FILE] [--report DIR]
                       [--good-hosts FILE]

Where it runs (one of):
  --hostfile FILE   the hosts in FILE, entered with ssh or the agent below:
                    a host a line, or a hostlist such as node[01-16]; a word
                    from # on is a comment; slots=N or host:N gives the
                    whole group's ranks a host (2 to 4 are run)
  -w, --hosts LIST  the hosts of a hostlist, as Slurm and clush write them:
                    node[01-16,20],login1
  --slurm           the nodes of the Slurm allocation it runs in, with srun
                    (chosen by itself when SLURM_JOB_ID is set)
  (none)            this machine alone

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
                    network interface NAME, which a host must have
  -n NPROCS         the size of the group on this machine alone (default 4,
                    at most {RANKS_A_CORE_AT_MOST} a core)
  --many-ranks      let -n go past {RANKS_A_CORE_AT_MOST} ranks a core, up to {LOCAL_RANKS_AT_MOST}
  --program PATH    the program to start (default: the mpi-hello beside this
                    command); it must be at the same path on every host
  --timeout SECONDS the time limit of each group (default 60)
  --preflight-timeout SECONDS
                    the time limit of entering each host for the pre-flight
                    (default 30; under Slurm its one step has twice that)
  --fanout N        past 4 times N hosts, the pre-flight enters N of them
                    (relays), and each enters its share of the others
                    through the check installed there (default 32)
  --flat            the pre-flight enters every host from here, 32 at a time
  --probe-with-group
                    start the probe as the whole group starts, not once it
                    has ended, at any size (the default past 512 hosts): on
                    hosts with cores of their own, one launch's time less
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
  --history DIR     keep the run's record in DIR, with those of the runs
                    before it, the last --keep-runs of them (default 100)
  --keep-runs N     how many runs --history keeps
  --baseline DIR|RECORD
                    hold each link's bandwidth and round trip to its own
                    median over the runs of a history folder, or of one
                    record: a warning where a link, a host or the whole
                    cluster has grown slower than its past
  --metrics FILE    also write the run in Prometheus' text format, for
                    node_exporter's textfile collector (FILE ends in .prom)
  --drain           after the verdict, drain each Slurm node that failed for a
                    fault of its own (scontrol), with the reason
                    "mpi-hello-check: ...", at most --drain-max of them
  --drain-max N     drain none where more than N nodes failed (default a
                    tenth of the nodes, at least 1)
  --resume          resume each node the check drained that passes now
  --dry-run         print the scontrol commands of --drain or --resume, and
                    run none
  --budget SECONDS  the probe runs only the rounds that fit in SECONDS
                    (about 1.35 s each, in which every host meets one
                    other), those whose pairs --history proved longest ago
                    first: runs one after another cover every pair
  --again RECORD    run nothing: report again what a run recorded (the run.json
                    of its kept folder, or its --json FILE), with the reports
                    asked for
  --debug           show the traceback of a fault of the check's own
  --version         the check's version, and the launcher it was built with
  -h, --help        this text

Every file to write is proven writable before anything runs.
Exit status: 0 when every step passed or warned; 1 when one did not, when a
report could not be written, or on a fault of the check's own; 2 when the
command line, the hosts or an output is wrong (nothing has run then), or
--iface names an interface that no host has; 128+N when signal N ended it
(INT, TERM or HUP: the reports say what was done), 141 when its output went
to a pipe that closed.
"""

_VALUED = {
    "--hostfile": "hostfile",
    "--hosts": "host_list",
    "-w": "host_list",
    "--agent": "agent",
    "--iface": "iface",
    "-n": "local_nprocs",
    "--program": "program",
    "--timeout": "time_limit",
    "--preflight-timeout": "preflight_limit",
    "--fanout": "fanout",
    "--junit": "junit",
    "--json": "json",
    "--slow-factor": "slow_factor",
    "--good-hosts": "good_hosts",
    "--report": "report",
    "--again": "again",
    "--history": "history",
    "--keep-runs": "keep_runs",
    "--baseline": "baseline",
    "--metrics": "metrics",
    "--budget": "budget",
    "--drain-max": "drain_max",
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
    for flag in (
        "--keep",
        "--many-ranks",
        "--debug",
        "--version",
        "--drain",
        "--resume",
        "--dry-run",
        "--flat",
        "--probe-with-group",
    ):
        p.add_argument(flag, action="store_true")
    p.add_argument("-h", "--help", action="store_true")
    return p


def _given_or(value: str | None, variable: str) -> str:
    """An option's value where it was given (even empty), else the
    environment's."""
    return value if value is not None else os.environ.get(variable, "")


def _whole_numbers(values: argparse.Namespace) -> dict[str, int]:
    numbers = {}
    for name, value in (
        ("-n", values.local_nprocs or "4"),
        ("--timeout", values.time_limit or "60"),
        ("--preflight-timeout", values.preflight_limit or "30"),
    ):
        if not re.fullmatch(r"[0-9]{1,6}", value):
            raise InputError(f"{name} takes a whole number, not '{value}'")
        numbers[name] = int(value)
    for name in ("--timeout", "--preflight-timeout"):
        if numbers[name] <= 0:
            raise InputError(f"{name} must be at least 1 second")
    return numbers


def _history_numbers(values: argparse.Namespace) -> tuple[int, float]:
    """--keep-runs and --budget, checked."""
    keep = values.keep_runs or "100"
    if not re.fullmatch(r"[0-9]{1,6}", keep) or int(keep) < 1:
        raise InputError(
            f"--keep-runs takes a whole number of runs from 1, not '{keep}'"
        )
    given = values.budget or "0"
    if not re.fullmatch(r"[0-9]{1,6}(\.[0-9]{1,3})?", given) or (
        values.budget is not None and float(given) < 1
    ):
        raise InputError(
            f"--budget takes seconds, 1 or more, such as 40, not '{given}'"
        )
    return int(keep), float(given)


def _drain_max(given: str | None, options: Options) -> int:
    """--drain-max, checked, with what --drain, --resume and --dry-run need
    of each other (0: a tenth of the nodes)."""
    if given is not None and (not re.fullmatch(r"[0-9]{1,6}", given) or int(given) < 1):
        raise InputError(
            f"--drain-max takes a whole number of nodes from 1, not '{given}'"
        )
    if given is not None and not options.drain:
        raise InputError("--drain-max bounds --drain; give --drain as well")
    if options.dry_run and not (options.drain or options.resume):
        raise InputError("--dry-run shows what --drain or --resume would do; give one")
    return int(given) if given else 0


def prove_slurm_nodes(options: Options, hosts: list[str]) -> None:
    """--drain and --resume act on Slurm nodes: every host must be one that
    Slurm knows, before anything runs."""
    if not (options.drain or options.resume):
        return
    flag = "--drain" if options.drain else "--resume"
    known = drain.node_states(hosts)
    unknown = [h for h in hosts if h not in known]
    if unknown:
        raise InputError(
            f"{flag}: Slurm knows no node named {', '.join(unknown[:5])}"
            f"{' ...' if len(unknown) > 5 else ''}; give the nodes by their Slurm names"
        )


def _where(argv: list[str], values: argparse.Namespace) -> str:
    """The mode: the last of --hostfile, --hosts and --slurm given."""
    given = {
        "--hostfile": "hosts",
        "--hosts": "hosts",
        "-w": "hosts",
        "--slurm": "slurm",
    }
    chosen = [given[word] for word in argv if word in given]
    if values.hostfile is not None and values.host_list is not None:
        raise InputError("give --hostfile or --hosts, not both")
    return chosen[-1] if chosen else ""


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
        mode=_where(argv, values),
        hostfile=values.hostfile or "",
        host_list=values.host_list or "",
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
        version=values.version,
        history=values.history or "",
        baseline=values.baseline or "",
        metrics=values.metrics or "",
        drain=values.drain,
        resume=values.resume,
        dry_run=values.dry_run,
    )
    numbers = _whole_numbers(values)
    options.local_nprocs, options.time_limit = numbers["-n"], numbers["--timeout"]
    options.preflight_limit = numbers["--preflight-timeout"]
    options.flat = values.flat
    options.probe_with_group = values.probe_with_group
    fanout = values.fanout or "32"
    if not re.fullmatch(r"[0-9]{1,4}", fanout) or not 2 <= int(fanout) <= 1024:
        raise InputError(
            f"--fanout takes a whole number from 2 to 1024, not '{fanout}'"
        )
    options.fanout = int(fanout)
    if (
        not re.fullmatch(r"[0-9]{1,4}(\.[0-9]{1,3})?", options.slow_factor)
        or float(options.slow_factor) <= 1
    ):
        raise InputError(
            f"--slow-factor takes a number above 1, such as 4 or 2.5, not '{options.slow_factor}'"
        )
    options.keep_runs, options.budget = _history_numbers(values)
    if options.budget and not options.history:
        raise InputError(
            "--budget chooses the pairs that the history proved longest ago; give "
            "--history DIR as well"
        )
    if options.budget and options.pair_mode in ("quick", "ring"):
        raise InputError(
            f"--budget budgets every pair's probe; it takes no --{options.pair_mode}"
        )
    options.drain_max = _drain_max(values.drain_max, options)
    bound_local_ranks(options.local_nprocs, values.many_ranks, physical_cores())
    if options.iface and not re.fullmatch(r"[A-Za-z0-9_.:@-]+", options.iface):
        raise InputError(f"'{options.iface}' is not a network interface's name")
    if not options.mode:
        options.mode = "slurm" if os.environ.get("SLURM_JOB_ID") else "local"
    if (options.drain or options.resume) and options.mode == "local":
        raise InputError(
            f"{'--drain' if options.drain else '--resume'} acts on Slurm nodes: run it "
            "in an allocation (--slurm), or give a --hostfile of Slurm nodes"
        )
    return options


def bound_local_ranks(nprocs: int, many: bool, cores: int) -> None:
    """Refuses a group on this machine alone that has no rank 1, or more
    ranks than its cores can run without the launcher being the test."""
    if nprocs < 2:
        raise InputError(
            f"a group of {nprocs} has no rank 1 to greet; give -n 2 or more"
        )
    if nprocs > LOCAL_RANKS_AT_MOST:
        raise InputError(
            f"-n {nprocs} is more than the {LOCAL_RANKS_AT_MOST} ranks the check starts "
            "on one machine; to test more, check hosts (--hostfile)"
        )
    multiple = RANKS_A_CORE_AT_MOST * cores
    if nprocs > multiple and not many:
        raise InputError(
            f"-n {nprocs} is more than {RANKS_A_CORE_AT_MOST} ranks for each of this "
            f"machine's {cores} cores ({multiple}); give --many-ranks as well to start "
            f"them anyway (up to {LOCAL_RANKS_AT_MOST})"
        )


def prove_outputs(options: Options) -> None:
    """Every file to write, proven writable before anything runs."""
    for option, path in (
        ("--json", options.json),
        ("--junit", options.junit),
        ("--good-hosts", options.good_hosts),
        ("--metrics", options.metrics),
    ):
        if path:
            prove_file(Output(option, path))
    if options.report:
        prove_folder(Output("--report", options.report))


def prove_local(options: Options) -> None:
    """What a run on this machine alone needs of it."""
    names = [name for _, name in socket.if_nameindex()]
    if options.iface and options.iface not in names:
        raise InputError(
            f"--iface {options.iface}: this machine has no interface of that name "
            f"(it has {', '.join(names)})"
        )
    if not os.access(options.program, os.X_OK):
        raise InputError(
            f"{options.program} is not there (or not executable); give its path with --program"
        )


def choose_hosts(options: Options) -> HostList:
    """The hosts to check, by mode."""
    if options.mode == "hosts" and options.host_list:
        hosts = listed_hosts(options.host_list)
    elif options.mode == "hosts":
        hosts = read_hostfile(options.hostfile)
    elif options.mode == "slurm":
        hosts = slurm_hosts(allocation_nodes())
    else:
        hosts = HostList()
        hosts.add(os.uname().nodename, "this machine")
        return hosts
    for note in hosts.notes:
        print(f"mpi-hello-check: {note}", file=sys.stderr)
    options.slots = min(hosts.slots.values(), default=0)
    return hosts


def allocation_nodes() -> list[str]:
    """The nodes of the Slurm allocation the check runs in, as scontrol
    expands SLURM_JOB_NODELIST."""
    nodes = os.environ.get("SLURM_JOB_NODELIST", "")
    if not nodes:
        raise InputError(
            "--slurm runs inside an allocation; start it with salloc, or in an sbatch job"
        )
    command = ["scontrol", "show", "hostnames", nodes]
    try:
        listing = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        raise InputError(
            f"cannot ask Slurm for the allocation's nodes ({' '.join(command)}: "
            f"{getattr(error, 'strerror', None) or error}); is Slurm's scontrol on the PATH?"
        ) from None
    said = judge.first_line(listing.stderr)
    if listing.returncode != 0 or not listing.stdout.split():
        raise InputError(
            f"Slurm could not list the allocation's nodes ({' '.join(command)}: exit "
            f"{listing.returncode}{': ' + said if said else ''}); is slurmctld reachable?"
        )
    return listing.stdout.split()


def read_history(
    options: Options, hosts: list[str]
) -> tuple[Past | None, dict[frozenset[str], str]]:
    """The past that --baseline holds the links to, and when --history last
    proved each pair, which only --budget asks (over a thousand hosts, each
    record holds a million pairs); each folder and record proven first, and
    a baseline that holds no link between these hosts refused, before
    anything runs."""
    proven: dict[frozenset[str], str] = {}
    if options.history:
        history = History(options.history, options.keep_runs)
        history.prove()
        records = history.records()
        if options.budget > 0:
            proven = last_proven(records)
    if not options.baseline:
        return None, proven
    where = options.baseline
    if os.path.isdir(where):
        records, least = History(where, option="--baseline").records(), SPREAD_RUNS
    elif os.path.exists(where):
        records, least = [read_record(where, "--baseline")], 1
    else:
        raise InputError(
            f"--baseline {where} does not exist; give a --history folder or a run's record"
        )
    past = past_of(records, least)
    same = options.history and os.path.realpath(where) == os.path.realpath(
        options.history
    )
    if not past.started and same:
        # The first runs of a history that is its own baseline.
        print(
            f"mpi-hello-check: --baseline {where} holds no run to hold the links to "
            "yet; this run begins it",
            file=sys.stderr,
        )
        return None, proven
    if not past.started:
        raise InputError(
            f"--baseline {where} holds no run that measured its links to the end; "
            "give a history of runs that did"
        )
    if not links_in_common(past, hosts):
        known = sorted(past.hosts)
        raise InputError(
            f"--baseline {where} holds no link between the hosts of this run (its runs "
            f"measured {', '.join(known[:5])}{' ...' if len(known) > 5 else ''}): give "
            "the baseline of these hosts"
        )
    return past, proven


def build_record(support_dir: str) -> dict:
    with open(os.path.join(support_dir, "launcher.json")) as file:
        return json.load(file)


def load_launcher(support_dir: str) -> Launcher:
    """The launcher that the build recorded beside the check."""
    path = os.path.join(support_dir, "launcher.json")
    try:
        return launcher_from_record(path)
    except (OSError, ValueError, KeyError):
        raise InputError(
            f"{path} is missing; reinstall mpi-hello (its package, or 'cmake --install')"
        ) from None


def check_version(support_dir: str) -> str:
    try:
        return str(build_record(support_dir).get("check_version", "unknown"))
    except (OSError, ValueError, AttributeError):
        return "unknown"


def version_text(support_dir: str) -> str:
    launcher = load_launcher(support_dir)
    return (
        f"mpi-hello-check {check_version(support_dir)}, built with the launcher "
        f"{launcher.mpiexec[0]} ({launcher.name} {launcher.version})\n"
    )


def debian_release() -> str:
    """The Debian release, as /etc/debian_version and os-release say it."""
    try:
        with open("/etc/debian_version") as file:
            number = file.read().strip()
    except OSError:
        number = ""
    codename = ""
    try:
        with open("/etc/os-release") as file:
            for line in file:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME":
                    codename = value.strip('"')
    except OSError:
        pass
    return f"{number} ({codename})" if codename else number


def session(argv: list[str], check: Check, support_dir: str) -> Session:
    launcher = check.launcher
    return Session(
        check_version=check_version(support_dir),
        started=datetime.datetime.now(datetime.timezone.utc).isoformat(
            timespec="seconds"
        ),
        launching_host=socket.gethostname(),
        command_line=["mpi-hello-check", *argv],
        mpi=mpi_name(check.program_flavour),
        launcher=launcher.name,
        launcher_version=launcher.version,
        launcher_path=launcher.mpiexec[0],
        debian=debian_release(),
    )


def make_run_folder() -> str:
    """The run's folder, in MPI_HELLO_CHECK_RUNS, TMPDIR or /tmp."""
    parent = (
        os.environ.get("MPI_HELLO_CHECK_RUNS") or os.environ.get("TMPDIR") or "/tmp"
    )
    try:
        os.makedirs(parent, exist_ok=True)
        return tempfile.mkdtemp(prefix="mpi-hello-check.", dir=parent)
    except OSError as error:
        raise InputError(
            f"cannot make the run's folder in {parent}: {error.strerror}; set "
            "MPI_HELLO_CHECK_RUNS (or TMPDIR) to a folder it can write"
        ) from None


def prune_kept_runs(parent: str, current: str) -> None:
    """Removes the oldest kept runs' folders beside ``current`` past
    KEPT_RUNS_AT_MOST: only those that a run finished (their run.json), so
    that a run under way keeps its own."""
    try:
        names = os.listdir(parent)
    except OSError:
        return
    kept = []
    for name in names:
        path = os.path.join(parent, name)
        if not name.startswith("mpi-hello-check.") or path == current:
            continue
        try:
            kept.append((os.stat(os.path.join(path, "run.json")).st_mtime, path))
        except OSError:
            continue
    kept.sort()
    for _, path in kept[: max(0, len(kept) - (KEPT_RUNS_AT_MOST - 1))]:
        shutil.rmtree(path, ignore_errors=True)


def main(argv: list[str], self_dir: str, support_dir: str) -> int:
    """The check, and its end whatever ends it: the verdict of a run; the
    record of what was done where a signal or a fault of the check's own
    ends it early; exit 2 for bad input. Standard output and error are
    guarded, and restored once it returns."""
    saved = sys.stdout, sys.stderr
    handlers = {number: signal.getsignal(number) for number in SIGNALS}
    try:
        guard_standard_streams()
        for number in SIGNALS:
            signal.signal(number, raise_interrupted)
        return broken_pipe_status(_run(argv, self_dir, support_dir))
    finally:
        for number, handler in handlers.items():
            signal.signal(number, handler)
        for stream in (sys.stdout, sys.stderr):
            stream.flush()
        sys.stdout, sys.stderr = saved


# The signals that end a run early, with its record: a keyboard's ^C, a
# scheduler's or CI's end of a job, a terminal or an ssh session closed.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _run(argv: list[str], self_dir: str, support_dir: str) -> int:
    debug = "--debug" in argv
    check = None
    try:
        options = parse_options(argv, self_dir)
        if options is None:
            sys.stdout.write(USAGE)
            return 0
        if options.version:
            sys.stdout.write(version_text(support_dir))
            return 0
        if options.again:
            return report_again(options)
        prove_outputs(options)
        launcher = load_launcher(support_dir)
        hosts = choose_hosts(options)
        options.program = os.path.realpath(options.program)
        if options.mode == "local":
            prove_local(options)
        flavour = program_mpi_flavour(options.program)
        past, proven = read_history(options, hosts.names)
        prove_slurm_nodes(options, hosts.names)
        work = make_run_folder()
        check = Check(
            options,
            launcher,
            support_dir,
            hosts.names,
            work,
            progress=sys.stderr,
            program_flavour=flavour,
            past=past,
            pairs_proven=proven,
        )
        check.session = session(argv, check, support_dir)
        check.host_lines = [hosts.lines[name] for name in hosts.names]
        sys.stderr.write(check.announce())
        record = check.run()
        with deferred_signals() as caught:
            status = finish(check, record)
        return 128 + caught[0] if caught else status
    except InputError as error:
        if check is not None:
            _end_launches(check)
            shutil.rmtree(check.work, ignore_errors=True)
        for note in error.notes:
            print(f"mpi-hello-check: {note}", file=sys.stderr)
        print(f"mpi-hello-check: {error}", file=sys.stderr)
        return 2
    except Interrupted as stop:
        with deferred_signals():
            return end_early(check, stop.signum, "", debug)
    except Exception as error:  # the check's own fault: named, and reported
        with deferred_signals():
            return end_early(check, 0, f"{type(error).__name__}: {error}", debug)


def _end_launches(check: Check) -> None:
    with deferred_signals():
        check.engine.end_all()


def end_early(check: Check | None, signum: int, error: str, debug: bool) -> int:
    """A run ended by signal ``signum``, or by the check's own ``error``:
    every launch ended and swept, and the record of what was done reported
    as such (128 + N, or 1 for an error)."""
    if error:
        print(
            f"mpi-hello-check: internal error, {error}; please report it, with the "
            + ("traceback below" if debug else "traceback that --debug shows"),
            file=sys.stderr,
        )
        if debug:
            traceback.print_exc(file=sys.stderr)
    else:
        print(
            f"\nmpi-hello-check: {signal.Signals(signum).name}: ending every launch",
            file=sys.stderr,
        )
    if check is None:
        return 128 + signum if signum else 1
    try:
        check.engine.end_all()
        record = check.record()
    except Exception:  # what was done is still reported
        if debug:
            traceback.print_exc(file=sys.stderr)
        record = check.bare_record()
    record.interrupted = signal.Signals(signum).name if signum else ""
    record.error = error
    record.unfinished = [step.name for step in check.steps.running.values()]
    # The verdict's status: 128 + N, or 1.
    return finish(check, record)


@contextlib.contextmanager
def deferred_signals() -> Iterator[list[int]]:
    """The signals that end a run, noted (the first in the list) instead of
    raised, while the run's end is written."""
    caught: list[int] = []

    def note(number: int, _frame: object) -> None:
        caught.append(number)

    before = {number: signal.getsignal(number) for number in SIGNALS}
    for number in SIGNALS:
        signal.signal(number, note)
    try:
        yield caught
    finally:
        for number, handler in before.items():
            signal.signal(number, handler)


def finish(check: Check, record: RunRecord) -> int:
    """The run's record, with its conclusions and verdict, presented; kept
    in the run's folder, which is removed unless a step failed, the run
    ended early or it was to be kept. A report that cannot be written is
    named, and the others are written all the same (exit 1)."""
    options = check.options
    _, failed, warned = report.counts(record)
    faults: dict[str, str] = {}
    if failed + warned:
        inventory = check.inventory
        conclusions = judge.infer_suspects(
            record.steps + record.evidence,
            inventory.launching,
            inventory.here,
            record.passes,
        )
        record.conclusions = conclusions.lines + check.proven
        record.named += conclusions.suspects
        faults = {**conclusions.faults, **check.host_faults}
    record.session = check.session
    record.host_lines = check.host_lines
    record.seconds = round(time.monotonic() - check.began, 1)
    record.failed_hosts = report.unfit_hosts(record)
    record.verdict = report.verdict(record)
    record.status = report.status(record)
    refused = act_on_nodes(check, record, faults)
    unwritten = present(record, options, options.slow_factor)
    for failure in refused:
        print(f"mpi-hello-check: {failure}", file=sys.stderr)
    if refused and record.status == 0:
        record.status = 1
    if options.history:
        try:
            History(options.history, options.keep_runs).add(record)
        except (OSError, InputError) as error:
            said = getattr(error, "strerror", None) or error
            unwritten.append(
                f"the run's record into --history {options.history}: {said}"
            )
    if record.status == 0 and not options.keep and not unwritten:
        # Nothing is kept of a run that passed: not even its record.
        shutil.rmtree(check.work, ignore_errors=True)
    else:
        try:
            write_atomically(os.path.join(check.work, "run.json"), record.to_json())
        except OSError as error:
            unwritten.append(
                f"the run's record, {check.work}/run.json: {error.strerror}"
            )
        if record.status == 0:
            sys.stdout.write(f"(the launchers' output is kept in {check.work})\n")
    prune_kept_runs(os.path.dirname(check.work), check.work)
    return _said_unwritten(unwritten, record.status)


def act_on_nodes(check: Check, record: RunRecord, faults: dict[str, str]) -> list[str]:
    """--drain and --resume: the nodes' states asked of Slurm again, then
    the nodes that failed for a fault of their own drained, and those the
    check drained that pass now resumed; what failed, named."""
    options = check.options
    if not (options.drain or options.resume):
        return []
    try:
        states = drain.node_states(record.hosts)
    except InputError as error:
        record.node_notes.append(f"no node is drained or resumed: {error}")
        return [str(error)]
    planned = drain.plan(
        record,
        drain.node_faults(record.steps, faults),
        states,
        drain.drain_at_most(options.drain_max, len(record.hosts)),
        options.drain,
        options.resume,
        check.inventory.launching,
    )
    failures = drain.act(planned.actions, options.dry_run)
    record.nodes, record.node_notes = planned.actions, planned.notes
    return failures


def _said_unwritten(unwritten: list[str], status: int) -> int:
    for what in unwritten:
        print(f"mpi-hello-check: could not write {what}", file=sys.stderr)
    sys.stdout.flush()
    return 1 if unwritten and status == 0 else status


def report_again(options: Options) -> int:
    """What a run recorded, presented again, without running anything."""
    try:
        with open(options.again, encoding="utf-8", errors="surrogateescape") as file:
            record = RunRecord.from_json(file.read())
    except OSError as error:
        raise InputError(f"cannot read the record {options.again}: {error.strerror}")
    except (ValueError, KeyError, TypeError, AttributeError) as error:
        raise InputError(
            f"{options.again} is not a run's record of this mpi-hello-check ({error}); "
            "give the run.json of a kept run's folder, or a --json FILE"
        ) from None
    prove_outputs(options)
    unwritten = present(record, options, f"{record.slow_factor:g}")
    return _said_unwritten(unwritten, record.status)


def present(record: RunRecord, options: Options, factor_words: str) -> list[str]:
    """The table, the findings, the hosts fit to use and the verdict, on
    standard output, and the reports asked for, all from the record; what
    could not be written, and why."""
    _, failed, warned = report.counts(record)
    out = ["\n", report.table(record.steps)]
    said = [drain.action_line(a) for a in record.nodes] + record.node_notes
    out += [f"{line}\n" for line in said]
    if failed + warned or record.interrupted or record.error:
        out += ["\nwhat to look at:\n", report.findings(record)]
    out.append("\n")
    unfit = record.failed_hosts or report.unfit_hosts(record)
    if record.mode == "slurm" and unfit:
        out.append(f"nodes that did not pass: --exclude={','.join(unfit)}\n")
    unwritten: list[str] = []

    def write(what: str, path: str, data: Callable[[], str | bytes]) -> bool:
        try:
            write_file(path, data())
        except OSError as error:
            unwritten.append(f"{what}, {path}: {error.strerror or error}")
            return False
        return True

    if options.good_hosts and (record.interrupted or record.error):
        out.append(
            f"the good hosts are not written to {options.good_hosts}: the run ended early\n"
        )
    elif options.good_hosts:
        good = report.good_hosts(record)
        if write(
            "the good hosts", options.good_hosts, lambda: report.good_hosts_text(record)
        ):
            out.append(
                f"hosts that passed everything: {len(good)} of {len(record.hosts)}, "
                f"written to {options.good_hosts}\n"
            )
    if options.report:
        try:
            out.append(report.write_page(record, options.report, factor_words))
        except OSError as error:
            unwritten.append(f"the page, {options.report}: {error.strerror or error}")
    out.append(f"{record.verdict}\n")
    sys.stdout.write("".join(out))
    if options.json:
        write("the record", options.json, record.to_json)
    if options.junit:
        write("the JUnit report", options.junit, lambda: report.junit(record))
    if options.metrics:
        write("the metrics", options.metrics, lambda: metrics.metrics_text(record))
    return unwritten

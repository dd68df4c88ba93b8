"""What every launcher is asked, and the registry of the launchers we
support. A launcher's command builders are pure: they take what they need
of the machine (whether it runs as root, its cores) and return the command
with the files it reads (a ``Command``), which the caller writes before it
runs it."""

from __future__ import annotations

import os
import re
import shlex
from dataclasses import dataclass, field
from typing import ClassVar, TypeVar

from .dialect import Tags, mpi_name

# The environment of a group that its kept command repeats: what the MPI
# libraries and launchers read.
MPI_ENVIRONMENT = re.compile(
    r"^(MPIEXEC_|OMPI_|PRTE_|PMIX_MCA_|UCX_|MPIR_CVAR_|HYDRA_|FI_"
    r"|SLURM_HOSTFILE$|MPI_HELLO_AGENT$)"
)


@dataclass(frozen=True)
class Command:
    """An argument list, and what it needs written before it runs: files
    (a path and its text each) and folders."""

    argv: list[str]
    files: dict[str, str] = field(default_factory=dict)
    folders: tuple[str, ...] = ()

    def and_(self, argv: list[str], *others: "Command") -> "Command":
        """Another argument list, with what this command and ``others``
        need written."""
        files = dict(self.files)
        folders = list(self.folders)
        for other in others:
            files.update(other.files)
            folders += other.folders
        return Command(argv, files, tuple(folders))

    def write(self) -> list[str]:
        """Makes its folders and writes its files; its argument list."""
        for folder in self.folders:
            os.makedirs(folder, exist_ok=True)
        for path, text in self.files.items():
            with open(path, "w") as file:
                file.write(text)
        return self.argv


def hosts_file(hosts: list[str]) -> str:
    """A hostfile of these hosts, one a line, in order."""
    return "".join(f"{host}\n" for host in hosts)


def program_table(apps: list[tuple[int, list[str]]]) -> str:
    """The table that rank-exec reads (bash): the first rank of each range,
    and the program and arguments of each."""
    lines = ["RANK_FIRST=()"]
    first = 0
    for index, (nprocs, program) in enumerate(apps):
        lines.append(f"RANK_FIRST+=({first})")
        lines.append(f"RANK_PROGRAM_{index}=({' '.join(map(shlex.quote, program))})")
        first += nprocs
    return "\n".join(lines) + "\n"


def probe_copies(flavour: str) -> int:
    """The ranks of the pair probe on each host, for programs of that MPI.

    Open MPI's TCP transport keeps one connection for a pair of processes,
    opened by the first to send, and carries both directions over it: a
    link blocked one way is seen only where its sender opens. Two ranks a
    host let each direction be opened by a sender of its own.
    MPICH (UCX over TCP) connects a pair of processes both ways: a link
    blocked one way stalls both ranks, or the whole start, whichever sends
    first. One rank a host sees what two would, at half the start-up."""
    return 2 if flavour == "openmpi" else 1


@dataclass
class Launcher:
    """An MPI launcher, as the build recorded it: its command and CMake's
    settings for it, and what it is."""

    mpiexec: list[str]
    version: str
    numproc_flag: list[str] = field(default_factory=lambda: ["-n"])
    preflags: list[str] = field(default_factory=list)
    postflags: list[str] = field(default_factory=list)

    flavour: ClassVar[str] = ""
    # Where the launcher is what the build recorded: the words that tell it
    # from the others in what --version prints, and how it says its version.
    signature: ClassVar[re.Pattern[str]]
    version_pattern: ClassVar[re.Pattern[str]]
    # The launcher's own lines that say nothing of the group.
    noise: ClassVar[tuple[re.Pattern[str], ...]] = ()
    # What a group needs on this machine: always, when run as root, and
    # with more ranks than the host has cores.
    always_flags: ClassVar[tuple[str, ...]] = ()
    root_flags: ClassVar[tuple[str, ...]] = ()
    past_cores_flags: ClassVar[tuple[str, ...]] = ()
    # Whether it starts several programs as one group from one command line
    # (PROGRAM : PROGRAM).
    takes_mpmd: ClassVar[bool] = True

    @classmethod
    def claims(cls, says: str) -> bool:
        return bool(cls.signature.search(says))

    @classmethod
    def version_of(cls, says: str) -> str:
        m = cls.version_pattern.search(says)
        return m[1] if m else "0.0"

    @classmethod
    def fits_version(cls, version: str) -> bool:
        return True

    # --- what the launcher is, and how its output reads

    def is_noise(self, line: str) -> bool:
        """Whether a line of the launcher's own is its known noise."""
        return any(pattern.search(line) for pattern in self.noise)

    @property
    def release(self) -> tuple[int, int]:
        major, _, minor = self.version.partition(".")
        return (int(major or 0), int(minor or 0))

    @property
    def name(self) -> str:
        return mpi_name(self.flavour)

    def leaves_agents(self) -> bool:
        """Whether the launcher, giving up on a group, may leave the agents
        it started (ssh, entering the hosts) running, with its proxies on
        the hosts they entered."""
        return False

    def waits_for_lost_hosts(self) -> bool:
        """Whether the launcher keeps waiting for a host whose daemon never
        starts or never connects back, until its time limit."""
        return False

    def hangs_leaving_over_tcp(self) -> bool:
        """Whether a group whose ranks on different hosts talk over TCP can
        hang in MPI_Finalize."""
        return False

    def init_race(self, stderr: str) -> bool:
        """Whether a rank's standard error shows the MPI library's own race
        in MPI_Init."""
        return False

    def init_race_words(self) -> str:
        return ""

    def tags(self) -> Tags:
        raise NotImplementedError

    # --- what a group is asked to be, in the launcher's words

    def rule_flags(self, nprocs: int, is_root: bool, cores: int) -> list[str]:
        """What any group of ``nprocs`` needs on a machine of ``cores``, run
        as root or not."""
        flags = list(self.root_flags) if is_root else []
        if nprocs > cores:
            flags += self.past_cores_flags
        return flags + list(self.always_flags)

    def hosts_flags(
        self, hostfile: str, agent: str, subnet: str, iface: str, hosts: list[str]
    ) -> Command:
        """Flags that place rank r on the r-th of ``hosts`` (written to
        ``hostfile``, one a line), enter the hosts with ``agent`` instead of
        ssh, and keep the launcher's own connections on ``subnet`` or
        interface ``iface``; an empty one leaves the launcher's default."""
        raise NotImplementedError

    def message_network(self, iface: str) -> tuple[list[str], dict[str, str]]:
        """Flags and environment that make the ranks pass their messages on
        interface ``iface``."""
        raise NotImplementedError

    def keep_to_interface(self, iface: str, network: str) -> str:
        """How a user keeps this MPI's traffic to interface ``iface``, on
        ``network``, in words."""
        raise NotImplementedError

    def group_argv(
        self,
        extra: list[str],
        nprocs: int,
        program: list[str],
        rank_exec: str,
        machine: tuple[bool, int],
    ) -> list[str]:
        """A group of ``nprocs`` of ``program``, each rank's lines tagged and
        its host reported first (rank-exec --report-host), with ``extra``
        launcher flags, on a machine (is_root, cores)."""
        apps = [(nprocs, program)]
        return self.group_command("tagged", "", extra, apps, rank_exec, machine).argv

    def group_command(
        self,
        output: str,
        outdir: str,
        extra: list[str],
        apps: list[tuple[int, list[str]]],
        rank_exec: str,
        machine: tuple[bool, int],
    ) -> Command:
        """One group of the programs of ``apps`` (so many ranks of each),
        each with CMake's pre- and post-flags around it, on a machine
        (is_root, cores). ``output`` says where the ranks' output goes:
          files   each rank's streams in files below ``outdir``, which the
                  ranks' hosts must share (``rank_files``, ``rank_file``);
          tagged  the launcher's own output, each line led by its rank's
                  tag, each rank first reporting its host there;
          merged  the launcher's own output, as a user sees it.
        Several programs go to the launcher as apps between colons or, where
        it cannot start several, as one app of rank-exec with a table of
        them in ``outdir``."""
        made = Command([])
        before: list[str] = []
        if output == "files":
            made, before = self.rank_files(os.path.join(outdir, "ranks"), rank_exec)
        elif output == "tagged":
            made = Command(list(self.tags().flags))
            before = [rank_exec, "--report-host"]
        total = sum(nprocs for nprocs, _ in apps)
        words: list[str] = []
        files = dict(made.files)
        if len(apps) > 1 and not self.takes_mpmd:
            table = os.path.join(outdir, "programs")
            files[table] = program_table(apps)
            words = [*self.numproc_flag, str(total), *self.preflags, rank_exec]
            words += [*before[1:], table, *self.postflags]
        else:
            for nprocs, program in apps:
                words += [":"] if words else []
                words += [*self.numproc_flag, str(nprocs), *self.preflags]
                words += [*before, "--"] if before else []
                words += [program[0], *self.postflags, *program[1:]]
        rules = self.rule_flags(total, *machine)
        argv = [*self.mpiexec, *rules, *made.argv, *extra, *words]
        return Command(argv, files, made.folders)

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[Command, list[str]]:
        """Launcher flags (with the folders they need), and words before the
        program, that keep every rank's standard output and error in files
        below the folder ``ranks``, as ``rank_file`` finds them."""
        raise NotImplementedError

    # --- what the suite asks of the MPI library under it

    def tcp_transports(self, subnet: str) -> dict[str, str]:
        """The environment that makes the ranks pass their messages over
        TCP on ``subnet``, where the MPI lets one choose."""
        return {}

    def transport_report(self) -> tuple[list[str], dict[str, str]]:
        """Flags and environment that make the ranks' MPI library report
        the transport it picks for each peer."""
        raise NotImplementedError

    def transport_to_peer(self, stdout: str, stderr: str, peer: int) -> str:
        """From that report, in one rank's output, the transport its
        messages to rank ``peer`` took (such as "tcp" or "tcp/eth0")."""
        raise NotImplementedError

    def transport_report_lines(self) -> re.Pattern[str]:
        """The lines the report adds to the ranks' own output."""
        raise NotImplementedError


# The launchers that mpiexec may be, each in the registry by @register.
REGISTRY: list[type[Launcher]] = []
L = TypeVar("L", bound=type[Launcher])


def register(kind: L) -> L:
    """Adds a launcher's class to the registry."""
    REGISTRY.append(kind)
    return kind


class UnknownLauncher(Exception):
    pass


def launcher_for(
    flavour: str,
    version: str,
    mpiexec: list[str],
    numproc_flag: list[str] | None = None,
    preflags: list[str] | None = None,
    postflags: list[str] | None = None,
) -> Launcher:
    """The launcher of a recorded flavour and version."""
    for kind in REGISTRY:
        if kind.flavour == flavour and kind.fits_version(version):
            return kind(
                list(mpiexec),
                version,
                list(numproc_flag if numproc_flag is not None else ["-n"]),
                list(preflags or []),
                list(postflags or []),
            )
    raise UnknownLauncher(f"no launcher of {flavour} {version} is known")

"""Everything that differs between the MPI launchers we support, and
between their releases, written once.

    Open MPI 4 (Debian 12): mpiexec is ORTE's orterun.
    Open MPI 5 (Debian 13): mpiexec is PRRTE's prterun, with PMIx 5; its own
      settings go with --prtemca, the library's with --mca.
    MPICH (both): mpiexec is hydra.
    Slurm: srun, under either MPI, through its MPI plug-in.

Callers say what they want (a group over these hosts, its output tagged,
messages on that interface); a launcher's class says it in its own words,
and reads its output back. ``for_launcher`` picks the class from the
registry by what the launcher says of itself.

The build and the suite ask these rules through ``ask``.
"""

from __future__ import annotations

import glob
import json
import os
import re
import shlex
import subprocess
from dataclasses import dataclass, field
from typing import ClassVar

# What rank-exec --report-host writes first, followed by the rank's host name.
RANK_HOST_MARK = "mpi-hello-rank-host "

# The environment of a group that its kept command repeats: what the MPI
# libraries and launchers read.
MPI_ENVIRONMENT = re.compile(
    r"^(MPIEXEC_|OMPI_|PRTE_|PMIX_MCA_|UCX_|MPIR_CVAR_|HYDRA_|FI_"
    r"|SLURM_HOSTFILE$|MPI_HELLO_AGENT$)"
)

MPI_NAMES = {"openmpi": "Open MPI", "mpich": "MPICH"}


def mpi_name(flavour: str) -> str:
    """The name people know an MPI by."""
    return MPI_NAMES.get(flavour, "an unknown MPI")


def physical_cores() -> int:
    """Physical cores, which is what Open MPI counts as slots on a host."""
    cores = set()
    for topology in glob.glob("/sys/devices/system/cpu/cpu[0-9]*/topology"):
        try:
            with open(f"{topology}/core_id") as core:
                with open(f"{topology}/physical_package_id") as package:
                    cores.add((core.read().strip(), package.read().strip()))
        except OSError:
            continue
    return len(cores) or os.cpu_count() or 1


def program_mpi_flavour(program: str) -> str:
    """Which MPI the program is linked with: openmpi, mpich or unknown."""
    try:
        libraries = subprocess.run(
            ["ldd", program],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            errors="replace",
        ).stdout
    except OSError:
        return "unknown"
    if "libmpi.so." in libraries:
        return "openmpi"
    if "libmpich.so." in libraries:
        return "mpich"
    return "unknown"


@dataclass(frozen=True)
class Tags:
    """How a launcher tags the lines of its ranks: ``rank`` matches a rank's
    tag at the start of a line (the rank is its last number), ``own`` the
    tag of the launcher's own lines where it tags them too."""

    flags: tuple[str, ...]
    rank: re.Pattern[str]
    own: re.Pattern[str] | None = None


@dataclass(frozen=True)
class Member:
    """A member of a group that the launcher reports dead: ``rank`` is None
    where the launcher does not say."""

    rank: int | None
    host: str
    how: str


# Open MPI's report of a member that died of a signal (its standard error;
# Open MPI 5 breaks the line after "exited on").
_OPENMPI_KILLED = re.compile(
    r"noticed that process rank (\d+) with PID \d+ on node (\S+) exited on "
    r"signal (\d+)"
)
# Hydra's, on standard output: "=   PID 12 RUNNING AT h1" then "=   EXIT
# CODE: 9" (MPICH 4.0: the signal's number, for a member killed by one), or
# "=   RANK 0 PID 12 RUNNING AT h1" then "=   KILLED BY SIGNAL: 9 (Killed)".
_HYDRA_KILLED = re.compile(
    r"^=+ +(?:RANK (\d+) )?PID \d+ RUNNING AT (\S+)\n"
    r"=+ +(?:(KILLED BY SIGNAL)|EXIT CODE): (\d+)",
    re.M,
)
_SRUN_KILLED = re.compile(
    r"^srun: error: ([^:]+): tasks? (\d+)[^:]*: "
    r"(Killed|Segmentation fault|Aborted|Terminated)$",
    re.M,
)


def members_killed(*texts: str) -> list[Member]:
    """From a launcher's own output, each member that it reports dead, in
    the words of any of the launchers (a group's output is read after the
    fact, by whichever launcher ran it)."""
    members: list[Member] = []
    for text in texts:
        joined = re.sub(r"exited on\n", "exited on ", text)
        for m in _OPENMPI_KILLED.finditer(joined):
            members.append(Member(int(m[1]), m[2], f"signal {m[3]}"))
    for text in texts:
        for m in _HYDRA_KILLED.finditer(text):
            how = f"signal {m[4]}" if m[3] else f"exit code {m[4]}"
            members.append(Member(int(m[1]) if m[1] else None, m[2], how))
    for text in texts:
        for m in _SRUN_KILLED.finditer(text):
            members.append(Member(int(m[2]), m[1], m[3]))
    return members


@dataclass(frozen=True)
class LibraryWarning:
    """A warning or error that an MPI library prints, wherever it lands (a
    rank's streams, the launcher's own): ``pattern`` finds it, its group
    ``host`` the host it names, its other named groups the details that
    ``says`` (a format) takes; ``says`` also says what to do. A ``general``
    one stands for whatever else its ``library`` says."""

    library: str
    pattern: re.Pattern[str]
    says: str
    general: bool = False


_SHM_CURE = (
    "make /dev/shm larger there (a container's --shm-size, or the size= of its tmpfs)"
)
# What the MPI libraries of both releases say, as real runs printed it.
LIBRARY_WARNINGS: tuple[LibraryWarning, ...] = (
    # Open MPI's shared memory, with one rank of its host's:
    # "It appears as if there is not enough space for /dev/shm/vader_segment...
    # Local host: h2 / Space Requested: 4194312 B / Space Available: 2097152 B".
    LibraryWarning(
        "Open MPI",
        re.compile(
            r"not enough space for /dev/shm\S*.*?Local host:\s+(?P<host>\S+)"
            r".*?Space Requested:\s+(?P<wanted>\d+) B.*?Space Available:\s+(?P<free>\d+) B",
            re.S,
        ),
        "{host}: Open MPI found too little room in /dev/shm for its shared memory "
        f"({{free}} bytes free of the {{wanted}} it asked for): {_SHM_CURE}",
    ),
    # "WARNING: Open MPI failed to TCP connect to a peer MPI process ... Local
    # host: h1 ... Message: connect() to 172.17.0.1:1024 failed".
    LibraryWarning(
        "Open MPI",
        re.compile(
            r"Open MPI failed to TCP connect to a peer MPI process.*?Local host:\s+"
            r"(?P<host>\S+).*?Message:\s+connect\(\) to (?P<address>\S+) failed",
            re.S,
        ),
        "{host}: Open MPI could not connect to {address}: an address that several "
        "hosts have (a bridge), or a firewall on the way?",
    ),
    # UCX, under MPICH: "[1797546233.442856] [h2:20100:0] mm_posix.c:187 UCX
    # ERROR Not enough memory to write total of 4292720 bytes. Please check
    # that /dev/shm ...".
    LibraryWarning(
        "UCX",
        re.compile(
            r"\[(?P<host>[^]:\s]+):\s*\d+\s*:\d+\]\s+mm_posix\.c:\d+\s+UCX\s+ERROR\s+Not enough "
            r"memory to write total of (?P<wanted>\d+) bytes"
        ),
        "{host}: UCX found too little room in /dev/shm for its shared memory ({wanted} "
        f"bytes wanted): {_SHM_CURE}",
    ),
    # "... UCX ERROR connect(fd=23, dest_addr=172.17.0.1:40123) failed: ...".
    LibraryWarning(
        "UCX",
        re.compile(
            r"\[(?P<host>[^]:\s]+):\s*\d+\s*:\d+\]\s+\S+\s+UCX\s+ERROR\s+connect\("
            r"[^)]*dest_addr=(?P<address>[^)\s]+)\) failed"
        ),
        "{host}: UCX could not connect to {address}: an address that several hosts "
        "have (a bridge), or a firewall on the way?",
    ),
    # Any other error of UCX's, as it says it.
    LibraryWarning(
        "UCX",
        re.compile(
            r"\[(?P<host>[^]:\s]+):\s*\d+\s*:\d+\]\s+\S+\s+UCX\s+ERROR\s+(?P<text>[^\n]*)"
        ),
        "{host}: UCX said: {text}",
        general=True,
    ),
)


def library_warnings(*texts: str) -> list[str]:
    """What the MPI libraries said in these texts, each warning once a host;
    a library's general words only where none of its own warnings named
    that host."""
    found: dict[tuple[int, str], str] = {}
    for text in texts:
        for kind, warning in enumerate(LIBRARY_WARNINGS):
            for m in warning.pattern.finditer(text):
                found.setdefault(
                    (kind, m["host"]), warning.says.format(**m.groupdict())
                )
    named = {
        (LIBRARY_WARNINGS[kind].library, host)
        for kind, host in found
        if not LIBRARY_WARNINGS[kind].general
    }
    return [
        says
        for (kind, host), says in found.items()
        if not (
            LIBRARY_WARNINGS[kind].general
            and (LIBRARY_WARNINGS[kind].library, host) in named
        )
    ]


def srun_lists_mpi_plugin(plugin: str, listing: str) -> bool:
    """Whether ``listing``, what srun --mpi=list printed, names the plug-in.
    Slurm 22.05 and 24.11 print a heading, then one plug-in a line, then the
    versions of PMIx."""
    lines = listing.split("\n")
    if lines and lines[0].startswith("MPI plugin"):
        lines = lines[1:]
    words = []
    for line in lines:
        if not line.startswith("specific "):
            words += re.split(r"[ \t,]+", line)
    return plugin in words


def srun_mpi_plugin(flavour: str) -> str:
    """The srun MPI plug-in that this MPI's library starts under: PMIx for
    Open MPI, PMI-2 for MPICH (Debian builds it for hydra's PMI)."""
    return {"openmpi": "pmix", "mpich": "pmi2"}.get(flavour, "")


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

    # --- what the launcher is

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

    # --- what a group is asked to be, in the launcher's words

    def rule_flags(self, nprocs: int) -> list[str]:
        """What any group of ``nprocs`` needs on this machine."""
        flags = list(self.root_flags) if os.geteuid() == 0 else []
        if nprocs > physical_cores():
            flags += self.past_cores_flags
        return flags + list(self.always_flags)

    def tags(self) -> Tags:
        raise NotImplementedError

    def hosts_flags(
        self, hostfile: str, agent: str, subnet: str, iface: str, hosts: list[str]
    ) -> list[str]:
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
        self, extra: list[str], nprocs: int, program: list[str], rank_exec: str
    ) -> list[str]:
        """A group of ``nprocs`` of ``program``, each rank's lines tagged and
        its host reported first (rank-exec --report-host), with ``extra``
        launcher flags."""
        return self.group_command("tagged", "", extra, [(nprocs, program)], rank_exec)

    def group_command(
        self,
        output: str,
        outdir: str,
        extra: list[str],
        apps: list[tuple[int, list[str]]],
        rank_exec: str,
    ) -> list[str]:
        """One group of the programs of ``apps`` (so many ranks of each),
        each with CMake's pre- and post-flags around it. ``output`` says
        where the ranks' output goes:
          files   each rank's streams in files below ``outdir``, which the
                  ranks' hosts must share (``rank_files``, ``rank_file``);
          tagged  the launcher's own output, each line led by its rank's
                  tag, each rank first reporting its host there;
          merged  the launcher's own output, as a user sees it.
        Several programs go to the launcher as apps between colons or, where
        it cannot start several, as one app of rank-exec with a table of
        them in ``outdir``."""
        flags: list[str] = []
        before: list[str] = []
        if output == "files":
            flags, before = self.rank_files(os.path.join(outdir, "ranks"), rank_exec)
        elif output == "tagged":
            flags, before = list(self.tags().flags), [rank_exec, "--report-host"]
        total = sum(nprocs for nprocs, _ in apps)
        words: list[str] = []
        if len(apps) > 1 and not self.takes_mpmd:
            table = os.path.join(outdir, "programs")
            write_program_table(table, apps)
            words = [*self.numproc_flag, str(total), *self.preflags, rank_exec]
            words += [*before[1:], table, *self.postflags]
        else:
            for nprocs, program in apps:
                words += [":"] if words else []
                words += [*self.numproc_flag, str(nprocs), *self.preflags]
                words += [*before, "--"] if before else []
                words += [program[0], *self.postflags, *program[1:]]
        return [*self.mpiexec, *self.rule_flags(total), *flags, *extra, *words]

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[list[str], list[str]]:
        """Launcher flags, and words before the program, that keep every
        rank's standard output and error in files below the folder
        ``ranks``, as ``rank_file`` finds them."""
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


def write_program_table(path: str, apps: list[tuple[int, list[str]]]) -> None:
    """The table that rank-exec reads (bash): the first rank of each range,
    and the program and arguments of each."""
    lines = ["RANK_FIRST=()"]
    first = 0
    for index, (nprocs, program) in enumerate(apps):
        lines.append(f"RANK_FIRST+=({first})")
        lines.append(f"RANK_PROGRAM_{index}=({' '.join(map(shlex.quote, program))})")
        first += nprocs
    with open(path, "w") as file:
        file.write("\n".join(lines) + "\n")


def rank_file(outdir: str, rank: int, stream: str) -> str:
    """The file that holds what a rank wrote to ``stream`` (stdout or
    stderr) below ``outdir``, in whichever launcher's layout, or /dev/null
    where it wrote nothing.
      ranks/rank.<N>.<stream>: MPICH's pattern, rank-exec's, srun's, and
        the split of tagged output; MPICH writes no file for a rank that
        printed nothing.
      ranks/<job>/rank.<N>/<stream>: Open MPI 4's, N padded to the width of
        the group size (rank.00 from 10 processes on)."""
    flat = os.path.join(outdir, "ranks", f"rank.{rank}.{stream}")
    if os.path.isfile(flat):
        return flat
    for folder in glob.glob(os.path.join(outdir, "ranks", "*", "rank.*")):
        number = folder.rsplit(".", 1)[1]
        path = os.path.join(folder, stream)
        if number.isdigit() and int(number) == rank and os.path.isfile(path):
            return path
    return os.devnull


def _setpgid_race(plm: str) -> re.Pattern[str]:
    """Open MPI's harmless race in putting an agent in a process group of
    its own, in the words of its launcher plug-in ``plm`` (rsh or ssh)."""
    return re.compile(
        rf"^\[[^]]*\] plm:{plm}: Warning: setpgid\(\d+,\d+\) failed in parent "
        r"with errno=Permission denied\(13\)$"
    )


class _OpenMPI(Launcher):
    flavour = "openmpi"
    signature = re.compile(r"Open MPI|OpenRTE")
    version_pattern = re.compile(r"\(Open(?:RTE| MPI)\) (\d+\.\d+)")
    # Open MPI refuses root without --allow-run-as-root, and more processes
    # than cores without --oversubscribe.
    root_flags = ("--allow-run-as-root",)
    past_cores_flags = ("--oversubscribe",)

    # ORTE's settings go with --mca, PRRTE's with --prtemca.
    setting_flag: ClassVar[str] = "--mca"
    agent_setting: ClassVar[str] = "plm_rsh_agent"

    def hosts_flags(
        self, hostfile: str, agent: str, subnet: str, iface: str, hosts: list[str]
    ) -> list[str]:
        # The sequential mapper puts rank r on line r of the hostfile.
        # Mapping by node would not do: it puts rank 0 on the launching host
        # whenever that host is in the file, wherever it stands there.
        with open(hostfile, "w") as file:
            file.writelines(f"{host}\n" for host in hosts)
        flags = ["--hostfile", hostfile, "--map-by", "seq", *self.session_flags()]
        if agent:
            flags += [self.setting_flag, self.agent_setting, agent]
        if subnet or iface:
            flags += [self.setting_flag, "oob_tcp_if_include", subnet or iface]
        return flags

    def session_flags(self) -> list[str]:
        return []

    def message_network(self, iface: str) -> tuple[list[str], dict[str, str]]:
        return ["--mca", "btl_tcp_if_include", iface], {}

    def keep_to_interface(self, iface: str, network: str) -> str:
        return (
            f"Keep Open MPI to {network}: --mca btl_tcp_if_include {network} "
            f"{self.setting_flag} oob_tcp_if_include {network} (mpi-hello-check --iface "
            f"{iface} does so)"
        )

    def tcp_transports(self, subnet: str) -> dict[str, str]:
        # Its ob1 layer with only the self and tcp transports (not UCX).
        return {
            "OMPI_MCA_pml": "ob1",
            "OMPI_MCA_btl": "self,tcp",
            "OMPI_MCA_btl_tcp_if_include": subnet,
        }

    def transport_report(self) -> tuple[list[str], dict[str, str]]:
        # ob1 says, on each rank's standard error, "Using tcp btl for send
        # to [[job,1],rank]".
        return ["--mca", "btl_base_verbose", "100"], {}

    def transport_to_peer(self, stdout: str, stderr: str, peer: int) -> str:
        return "\n".join(
            re.findall(
                rf" Using ([a-z0-9]*) btl for send to \[\[\d+,\d+\],{peer}\]", stderr
            )
        )

    def transport_report_lines(self) -> re.Pattern[str]:
        return re.compile(r"^\[[^]]*:\d*\] ")


class OpenMPI4(_OpenMPI):
    """Open MPI 4: ORTE's orterun."""

    # ORTE's rsh launcher sometimes says "[h1:04341] plm:rsh: Warning:
    # setpgid(4346,4346) failed in parent with errno=Permission denied(13)",
    # as PRRTE's does (see OpenMPI5).
    noise = (_setpgid_race("rsh"),)

    @classmethod
    def fits_version(cls, version: str) -> bool:
        return int(version.split(".")[0] or 0) < 5

    def tags(self) -> Tags:
        # "[1,3]<stdout>:" (job, rank, stream).
        return Tags(("--tag-output",), re.compile(r"^\[\d+,(\d+)\]<std(?:out|err)>:"))

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[list[str], list[str]]:
        # ranks/<job>/rank.<N>/std{out,err}.
        return ["--output-filename", ranks], []


class OpenMPI5(_OpenMPI):
    """Open MPI 5: PRRTE's prterun."""

    setting_flag = "--prtemca"
    agent_setting = "plm_ssh_agent"
    # PRRTE's ssh launcher sometimes says "[h1:04341] plm:ssh: Warning:
    # setpgid(4346,4346) failed in parent with errno=Permission denied(13)":
    # it and the agent it started both put the agent in a process group of
    # its own, and the agent, quicker, had already done so and become its
    # command, so the second call is refused; the group runs as ever.
    noise = (_setpgid_race("ssh"),)

    @classmethod
    def fits_version(cls, version: str) -> bool:
        return int(version.split(".")[0] or 0) >= 5

    # Its TCP transport pairs every address of a host with the peer's, finds
    # no pair for the IPv6 ones on a dual-stack host, and says so on
    # standard error ("Unable to find reachable pairing between local and
    # remote interfaces"), several times a rank, although the run goes on
    # over IPv4. Keeping that transport to IPv4 silences it.
    always_flags = ("--mca", "btl_tcp_disable_family", "6")
    # prterun 5.0.7 dies of a segmentation fault (status 139) on any line of
    # several programs, as on an --app file, and starts nothing; there every
    # rank runs rank-exec, which becomes the program of its rank.
    takes_mpmd = False

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[list[str], list[str]]:
        # Its own --output-filename would write ranks/<job>/rank.<N>/..., but
        # PMIx 5.0.7 (Debian 13) loses one of the two files of every rank:
        # the first stream's file creates the rank's folder and the second
        # one's fails on it (PMIX_ERR_EXISTS, and the stream's output is
        # gone). Each rank becomes the program through rank-exec, which sends
        # its two streams to files of a pattern.
        os.makedirs(ranks, exist_ok=True)
        return [], [rank_exec, "--output", ranks]

    def session_flags(self) -> list[str]:
        # PRRTE's daemons leave the session that entered their host (setsid)
        # unless asked to stay in it: one that cannot connect back to the
        # launcher stays running there after the launcher has been ended,
        # out of reach. Kept in it, ending the launcher's session ends them.
        return ["--leave-session-attached"]

    def tags(self) -> Tags:
        # "[1,3]<stdout>: ", and its own lines "[1,WILDCARD]<stderr>: ".
        return Tags(
            ("--output", "tag"),
            re.compile(r"^\[\d+,(\d+)\]<std(?:out|err)>: "),
            re.compile(r"^\[\d+,WILDCARD\]<std(?:out|err)>: ?"),
        )

    def init_race(self, stderr: str) -> bool:
        # Open MPI 5.0 (Debian 13): a segmentation fault in ob1's
        # mca_pml_ob1_recv_frag_callback_match, called from MPI_Init (a
        # backtrace that UCX's signal handler, or AddressSanitizer, prints),
        # seen under srun: a message from a rank that has finished joining
        # reaches one that has not yet set up MPI_COMM_WORLD.
        return "mca_pml_ob1_recv_frag_callback_match" in stderr and "MPI_Init" in stderr

    def init_race_words(self) -> str:
        return (
            f"a segmentation fault in Open MPI {self.version}'s ob1 "
            "(mca_pml_ob1_recv_frag_callback_match), a known race of that release: a "
            "message from a rank that had finished joining reached one that had not "
            "yet set up MPI_COMM_WORLD"
        )


class Hydra(Launcher):
    """MPICH's hydra."""

    flavour = "mpich"
    signature = re.compile(r"HYDRA")
    version_pattern = re.compile(r"^ *Version: *(\d+\.\d+)", re.M)

    def tags(self) -> Tags:
        # "[3] ".
        return Tags(("-prepend-rank",), re.compile(r"^\[(\d+)\] "))

    def hosts_flags(
        self, hostfile: str, agent: str, subnet: str, iface: str, hosts: list[str]
    ) -> list[str]:
        # A hostfile of names, one slot a line, which hydra fills in the
        # file's order; the agent with -launcher-exec, its own connections
        # with -iface.
        with open(hostfile, "w") as file:
            file.writelines(f"{host}\n" for host in hosts)
        flags = ["-f", hostfile]
        if agent:
            flags += ["-launcher", "ssh", "-launcher-exec", agent]
        if iface:
            flags += ["-iface", iface]
        return flags

    def message_network(self, iface: str) -> tuple[list[str], dict[str, str]]:
        # UCX's UCX_NET_DEVICES (it warns when the device does not exist).
        return [], {"UCX_NET_DEVICES": iface}

    def keep_to_interface(self, iface: str, network: str) -> str:
        return (
            f"Keep MPICH to {iface} ({network}): -iface {iface}, and "
            f"UCX_NET_DEVICES={iface} in the environment (mpi-hello-check --iface "
            f"{iface} does so)"
        )

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[list[str], list[str]]:
        # A pattern that hydra fills in; it creates no folder, does not
        # truncate an existing file, and writes none for a rank that printed
        # nothing.
        os.makedirs(ranks, exist_ok=True)
        pattern = os.path.join(ranks, "rank.%r")
        return [
            "-outfile-pattern",
            f"{pattern}.stdout",
            "-errfile-pattern",
            f"{pattern}.stderr",
        ], []

    # MPICH carries messages over UCX, which picks TCP between hosts by
    # itself when they do not share memory: no choice to make.

    def transport_report(self) -> tuple[list[str], dict[str, str]]:
        # UCX's information log, on each rank's standard output, lists the
        # configuration of every endpoint a rank made, whose tag lane
        # carries MPI's point-to-point messages: "ep_cfg[1]: tag(tcp/eth0)
        # ..." (UCX 1.13, Debian 12), "ucp_context_0 inter-node cfg#1
        # tag(tcp/eth0) ..." (UCX 1.18, Debian 13).
        return [], {"UCX_LOG_LEVEL": "info"}

    def transport_to_peer(self, stdout: str, stderr: str, peer: int) -> str:
        # Two endpoints: one to the rank itself (over UCX's self transport),
        # and the one to its peer.
        lanes = re.findall(r" (?:ep_cfg\[\d*\]:|cfg#\d*) tag\(([^ )]*)", stdout)
        return "\n".join(lane for lane in lanes if not lane.startswith("self/"))

    def transport_report_lines(self) -> re.Pattern[str]:
        return re.compile(r"^\[[0-9.]*\] \[[^]]*\] .* UCX ")

    def leaves_agents(self) -> bool:
        # MPICH 4.2's hydra (Debian 13) does, when one host's proxy cannot
        # connect back: it exits at once, and the other hosts' proxies stay,
        # each in a session of its own, for more than 20 s.
        return True

    def waits_for_lost_hosts(self) -> bool:
        return True

    def hangs_leaving_over_tcp(self) -> bool:
        # MPICH 4.0 with UCX 1.13 (Debian 12): in about one run in six of 4
        # processes over two hosts (33 of 200), one rank waits in UCX, in
        # MPI_Finalize, for peers that already wait in the launcher's
        # barrier and no longer answer; the run hangs until the launcher's
        # time limit. MPICH 4.2 with UCX 1.18 (Debian 13) does not.
        return self.release < (4, 2)


class Srun(Launcher):
    """Slurm's srun, which starts the groups of an allocation under either
    MPI; ``of`` is the launcher of the MPI the program is built with, whose
    library's faults are still its own."""

    signature = re.compile(r"^slurm ")
    version_pattern = re.compile(r"^slurm (\d+\.\d+)")

    def __init__(self, of: Launcher, plugin: str) -> None:
        super().__init__(["srun"], of.version)
        self.of = of
        self.plugin = plugin

    @property
    def flavour(self) -> str:  # type: ignore[override]
        return self.of.flavour

    def tags(self) -> Tags:
        # "3: ", the rank padded with spaces to the width of the largest.
        return Tags(("--label",), re.compile(r"^ *(\d+): "))

    def hangs_leaving_over_tcp(self) -> bool:
        return self.of.hangs_leaving_over_tcp()

    def keep_to_interface(self, iface: str, network: str) -> str:
        return self.of.keep_to_interface(iface, network)

    def init_race(self, stderr: str) -> bool:
        return self.of.init_race(stderr)

    def init_race_words(self) -> str:
        return self.of.init_race_words()

    def group_on_hosts(
        self, hostfile: str, hosts: list[str], program: list[str], rank_exec: str
    ) -> list[str]:
        """The step that starts ``program`` with rank r on the r-th host.

        srun's arbitrary distribution places task t on line t of the file
        named by SLURM_HOSTFILE; --quiet keeps its notes ("job 5 queued and
        waiting for resources") off standard error, where its errors still
        go; --overcommit lets a node run more tasks than the allocation gave
        it processors (the pair probe's two a node, in an allocation of one
        task a node)."""
        with open(hostfile, "w") as file:
            file.writelines(f"{host}\n" for host in hosts)
        return [
            "env",
            f"SLURM_HOSTFILE={hostfile}",
            "srun",
            "--quiet",
            f"--mpi={self.plugin}",
            f"--ntasks={len(hosts)}",
            "--overcommit",
            "--distribution=arbitrary",
            *self.tags().flags,
            rank_exec,
            "--report-host",
            "--",
            *program,
        ]


# The launchers that mpiexec may be, in the order they are asked.
REGISTRY: tuple[type[Launcher], ...] = (OpenMPI5, OpenMPI4, Hydra)


class UnknownLauncher(Exception):
    pass


def identify(mpiexec: list[str]) -> tuple[type[Launcher], str]:
    """Asks the launcher what it is: its class and its version."""
    try:
        done = subprocess.run(
            [*mpiexec, "--version"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        says = done.stdout
    except OSError as error:
        says = str(error)
    for kind in REGISTRY:
        if kind.claims(says):
            version = kind.version_of(says)
            if kind.fits_version(version):
                return kind, version
    raise UnknownLauncher(
        f"error: '{' '.join(mpiexec)}' is neither Open MPI's nor MPICH's launcher; "
        f"it says: {says.strip() or 'nothing'}"
    )


def launcher_from_record(path: str) -> Launcher:
    """The launcher that the build recorded in ``path`` (launcher.json):
    its command and CMake's settings for it, and what it is."""
    with open(path) as file:
        record = json.load(file)
    return launcher_for(
        record["flavour"],
        record["version"],
        record["mpiexec"],
        record.get("numproc_flag"),
        record.get("preflags"),
        record.get("postflags"),
    )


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

"""How each launcher's output reads: the tags it leads its ranks' lines
with, its reports of members that died, the MPI libraries' warnings
wherever they land, the names people know the MPIs by, and srun's words
for its MPI plug-ins. The judging reads launchers' output through these
alone."""

from __future__ import annotations

import re
from collections.abc import Collection
from dataclasses import dataclass

MPI_NAMES = {"openmpi": "Open MPI", "mpich": "MPICH"}


def mpi_name(flavour: str) -> str:
    """The name people know an MPI by."""
    return MPI_NAMES.get(flavour, "an unknown MPI")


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
_OPENMPI_REPORT = (
    r"noticed that process rank (\d+) with PID \d+ on node (\S+) exited on"
)
_OPENMPI_KILLED = re.compile(_OPENMPI_REPORT + r" signal (\d+)")
# Hydra's, on standard output: "=   PID 12 RUNNING AT h1" then "=   EXIT
# CODE: 9" (MPICH 4.0: the signal's number, for a member killed by one), or
# "=   RANK 0 PID 12 RUNNING AT h1" then "=   KILLED BY SIGNAL: 9 (Killed)".
_HYDRA_KILLED = re.compile(
    r"^=+ +(?:RANK (\d+) )?PID \d+ RUNNING AT (\S+)\n"
    r"=+ +(?:(KILLED BY SIGNAL)|EXIT CODE): (\d+)",
    re.M,
)
# Hydra's proxy whose rank ended while it answered the rank's PMI (MPICH
# 4.2, a rank killed in MPI_Init): "[proxy:1@h2] HYD_pmcd_pmi_send
# (lib/pmiserv_common.c:77): unable to send PMI message", after its write
# to the rank broke; the proxy then ends, and Hydra names no member.
_HYDRA_PROXY_LOST_RANK = re.compile(
    r"^\[proxy:[^@\]]*@([^\]\s]+)\] \S+ \([^)]*\): unable to send PMI message$",
    re.M,
)
_SRUN_KILLED = re.compile(
    r"^srun: error: ([^:]+): tasks? (\d+)[^:]*: "
    r"(Killed|Segmentation fault|Aborted|Terminated)$",
    re.M,
)

# The first line of each launcher's report of a member that died, read as
# its output comes: Open MPI's, Hydra's banner, srun's.
_MEMBER_DIED_LINE = re.compile(
    _OPENMPI_REPORT + r"|^=+ +BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES"
    r"|" + _SRUN_KILLED.pattern,
    re.M,
)


def reports_member_died(line: str) -> bool:
    """Whether a line of a launcher's output begins its report of a member
    that died, in the words of any of the launchers."""
    return _MEMBER_DIED_LINE.search(line) is not None


# A launcher's daemon that could not connect back to the launcher, in its
# own words: Hydra's proxy (MPICH 4.0) says "[proxy:0:3@h4] HYDU_sock_connect
# (utils/sock/sock.c:141): unable to connect from "h4" to "192.0.2.11" (No
# route to host)". The host is the proxy's; the error is the system's.
_CONNECT_BACK_FAILED = (
    re.compile(
        r"\[proxy:[^@\]]*@(?P<host>[^\]\s]+)\]\s+\S+\s+\([^)]*\):\s+unable to connect "
        r'from "[^"]*" to "(?P<address>[^"]+)" \((?P<error>[^)]+)\)'
    ),
)


@dataclass(frozen=True)
class NoWayBack:
    """A host whose launcher daemon could not connect to the launcher at
    ``address``, and the system's error."""

    host: str
    address: str
    error: str


def no_way_back(*texts: str) -> list[NoWayBack]:
    """Each host that a launcher reports its daemon could not connect back
    from, once, in the words of any of the launchers."""
    found: dict[str, NoWayBack] = {}
    for text in texts:
        for pattern in _CONNECT_BACK_FAILED:
            for m in pattern.finditer(text):
                found.setdefault(
                    m["host"], NoWayBack(m["host"], m["address"], m["error"])
                )
    return list(found.values())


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
    if not members:
        lost = [m[1] for text in texts for m in _HYDRA_PROXY_LOST_RANK.finditer(text)]
        for host in dict.fromkeys(lost):
            members.append(
                Member(None, host, "ended while Hydra's proxy answered it in MPI_Init")
            )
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
    # A name for ``hides``: the warnings that this one, where it names the
    # same host, says better, since the library named its own cause.
    name: str = ""
    hides: tuple[str, ...] = ()
    # Where given, it holds only where the launch's output also has
    # ``needs``, or never has ``unless``: words whose cause another rank's
    # words tell.
    needs: re.Pattern[str] | None = None
    unless: re.Pattern[str] | None = None


_SHM_CURE = (
    "make /dev/shm larger there (a container's --shm-size, or the size= of its tmpfs)"
)
# MPICH's words where UCX found a rank's host unreachable as it started:
# "ucx function returned with failed status(ucx_init.c 145
# initial_address_exchange Destination is unreachable)".
_UNREACHABLE = re.compile(r"ucx[^\n]*Destination is unreachable")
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
        name="ucx-connect",
    ),
    # Where UCX's connections were refused while it connected, it names its
    # own cause, the listen backlog of the host it connected to: "UCX ERROR
    # try to increase "net.core.somaxconn" on the remote node" (or, from its
    # endpoint's retries, with "net.core.netdev_max_backlog" and
    # "net.ipv4.tcp_max_syn_backlog" too). It says so of every refusal: where
    # other ranks found a destination unreachable ("initial_address_exchange
    # Destination is unreachable"), they had given up and closed their
    # ports, and those are what refused it.
    LibraryWarning(
        "UCX",
        re.compile(
            r"\[(?P<host>[^]:\s]+):\s*\d+\s*:\d+\]\s+\S+\s+UCX\s+ERROR\s+try to increase "
            r'"net\.core\.somaxconn"'
        ),
        "{host}: UCX's connections from there were refused by ranks that had already "
        "given up, having found a host unreachable (UCX's advice to raise "
        "net.core.somaxconn does not fit this): look at the hosts they could not "
        "connect to",
        hides=("ucx-connect",),
        needs=_UNREACHABLE,
    ),
    LibraryWarning(
        "UCX",
        re.compile(
            r"\[(?P<host>[^]:\s]+):\s*\d+\s*:\d+\]\s+\S+\s+UCX\s+ERROR\s+try to increase "
            r'"net\.core\.somaxconn"'
        ),
        "{host}: UCX's connections from there were refused, and UCX names the cause: "
        "the listen backlog of the hosts it connected to ran out, with many ranks "
        "connecting at once; raise net.core.somaxconn and net.ipv4.tcp_max_syn_backlog "
        "there (sysctl), as UCX says",
        hides=("ucx-connect",),
        unless=_UNREACHABLE,
    ),
    # Slurm's PMIx plug-in, under srun, connects the nodes' step daemons to
    # each other directly: "slurmstepd-h1: error:  mpi/pmix_v4:
    # pmixp_dconn_connect: h1 [0]: pmixp_dconn.h:245: Cannot establish direct
    # connection to h3 (2)".
    LibraryWarning(
        "Slurm",
        re.compile(
            r"slurmstepd-(?P<host>\S+): error:\s+mpi/pmix\S*: pmixp_dconn_connect: .*?"
            r"Cannot establish direct connection to (?P<peer>\S+)"
        ),
        "{host}: Slurm's PMIx plug-in could not connect from there to {peer}, whose "
        "step daemon the ranks' start needs: a firewall on {peer} dropping incoming "
        "connections?",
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


def library_warnings(*texts: str, only: Collection[str] | None = None) -> list[str]:
    """What the MPI libraries said in these texts, each warning once a host
    (of the hosts ``only``, where given); a library's general words only
    where none of its own warnings named that host."""
    found: dict[tuple[int, str], str] = {}
    whole = "\n".join(texts)
    # Asked once of the whole, not once a text: over hundreds of ranks,
    # that was the square of their output.
    said = [
        (kind, warning)
        for kind, warning in enumerate(LIBRARY_WARNINGS)
        if not (warning.needs and not warning.needs.search(whole))
        and not (warning.unless and warning.unless.search(whole))
    ]
    for text in texts:
        for kind, warning in said:
            for m in warning.pattern.finditer(text):
                found.setdefault(
                    (kind, m["host"]), warning.says.format(**m.groupdict())
                )
    named = {
        (LIBRARY_WARNINGS[kind].library, host)
        for kind, host in found
        if not LIBRARY_WARNINGS[kind].general
    }
    hidden = {
        (name, host) for kind, host in found for name in LIBRARY_WARNINGS[kind].hides
    }
    return [
        says
        for (kind, host), says in found.items()
        if (only is None or host in only)
        and (LIBRARY_WARNINGS[kind].name, host) not in hidden
        and not (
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

"""Open MPI's launchers: Open MPI 4 (Debian 12), whose mpiexec is ORTE's
orterun, and Open MPI 5 (Debian 13), whose mpiexec is PRRTE's prterun, with
PMIx 5; its own settings go with --prtemca, the library's with --mca."""

from __future__ import annotations

import re
from typing import ClassVar

from .base import Command, Launcher, hosts_file, register
from .dialect import Tags


def _setpgid_race(plm: str) -> re.Pattern[str]:
    """Open MPI's harmless race in putting an agent in a process group of
    its own, in the words of its launcher plug-in ``plm`` (rsh or ssh)."""
    return re.compile(
        rf"^\[[^]]*\] plm:{plm}: Warning: setpgid\(\d+,\d+\) failed in parent "
        r"with errno=Permission denied\(13\)$"
    )


class OpenMPI(Launcher):
    """What both releases of Open MPI share."""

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
    ) -> Command:
        # The sequential mapper puts rank r on line r of the hostfile.
        # Mapping by node would not do: it puts rank 0 on the launching host
        # whenever that host is in the file, wherever it stands there.
        flags = ["--hostfile", hostfile, "--map-by", "seq", *self.session_flags()]
        if agent:
            flags += [self.setting_flag, self.agent_setting, agent]
        if subnet or iface:
            flags += [self.setting_flag, "oob_tcp_if_include", subnet or iface]
        return Command(flags, {hostfile: hosts_file(hosts)})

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


@register
class OpenMPI4(OpenMPI):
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

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[Command, list[str]]:
        # ranks/<job>/rank.<N>/std{out,err}.
        return Command(["--output-filename", ranks]), []


@register
class OpenMPI5(OpenMPI):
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

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[Command, list[str]]:
        # Its own --output-filename would write ranks/<job>/rank.<N>/..., but
        # PMIx 5.0.7 (Debian 13) loses one of the two files of every rank:
        # the first stream's file creates the rank's folder and the second
        # one's fails on it (PMIX_ERR_EXISTS, and the stream's output is
        # gone). Each rank becomes the program through rank-exec, which sends
        # its two streams to files of a pattern.
        return Command([], folders=(ranks,)), [rank_exec, "--output", ranks]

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

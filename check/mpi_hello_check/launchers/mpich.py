"""MPICH's launcher, hydra (both releases)."""

from __future__ import annotations

import os
import re

from .base import Command, Launcher, hosts_file, register
from .dialect import Tags


@register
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
    ) -> Command:
        # A hostfile of names, one slot a line, which hydra fills in the
        # file's order; the agent with -launcher-exec, its own connections
        # with -iface.
        flags = ["-f", hostfile]
        if agent:
            flags += ["-launcher", "ssh", "-launcher-exec", agent]
        if iface:
            flags += ["-iface", iface]
        return Command(flags, {hostfile: hosts_file(hosts)})

    def message_network(self, iface: str) -> tuple[list[str], dict[str, str]]:
        # UCX's UCX_NET_DEVICES (it warns when the device does not exist).
        return [], {"UCX_NET_DEVICES": iface}

    def keep_to_interface(self, iface: str, network: str) -> str:
        return (
            f"Keep MPICH to {iface} ({network}): -iface {iface}, and "
            f"UCX_NET_DEVICES={iface} in the environment (mpi-hello-check --iface "
            f"{iface} does so)"
        )

    def rank_files(self, ranks: str, rank_exec: str) -> tuple[Command, list[str]]:
        # A pattern that hydra fills in; it creates no folder, does not
        # truncate an existing file, and writes none for a rank that printed
        # nothing.
        pattern = os.path.join(ranks, "rank.%r")
        flags = [
            "-outfile-pattern",
            f"{pattern}.stdout",
            "-errfile-pattern",
            f"{pattern}.stderr",
        ]
        return Command(flags, folders=(ranks,)), []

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

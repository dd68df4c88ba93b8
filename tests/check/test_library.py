"""The MPI libraries' own warnings, from the catalogue beside the
launchers, in what real launches printed (library/): each names its host
and says what to do, and none is dropped in silence."""

import os

import pytest
from conftest import HERE, verdict
from test_groups import load_launch, read

from mpi_hello_check import judge
from mpi_hello_check.launchers import NoWayBack, library_warnings, no_way_back

LIBRARY = os.path.join(HERE, "..", "library")


@pytest.mark.parametrize(
    "name, said",
    [
        (
            "openmpi4.1-tcp-connect.stderr",
            [
                "mh2a09aa12-h1: Open MPI could not connect to 172.17.0.1:1024: an address "
                "that several hosts have (a bridge), or a firewall on the way?"
            ],
        ),
        (
            "openmpi4.1-small-shm-probe/launcher.stderr",
            [
                "mh2a09aa12-h2: Open MPI found too little room in /dev/shm for its shared "
                "memory (2097152 bytes free of the 4194312 it asked for): make /dev/shm "
                "larger there (a container's --shm-size, or the size= of its tmpfs)"
            ],
        ),
        # Under srun, what each node's step daemon could not connect to.
        (
            "slurm22.05-pmix-direct-connection.stderr",
            [
                "mh6e221b7f-h4: Slurm's PMIx plug-in could not connect from there to "
                "mh6e221b7f-h3, whose step daemon the ranks' start needs: a firewall on "
                "mh6e221b7f-h3 dropping incoming connections?"
            ],
        ),
        # Four errors of UCX's on one host: said once, in the words that
        # say what to do, not UCX's own.
        (
            "../samples/mpich4.0-small-shm/launcher.stdout",
            [
                "mh954ce5a1-h2: UCX found too little room in /dev/shm for its shared "
                "memory (4292720 bytes wanted): make /dev/shm larger there (a container's "
                "--shm-size, or the size= of its tmpfs)"
            ],
        ),
    ],
)
def test_the_catalogue_names_the_host_and_the_cure(name, said):
    assert library_warnings(read(os.path.join(LIBRARY, name))) == said


# UCX pads a process's number to its width: "[h3:3458 :0]".
@pytest.mark.parametrize("process", ["20100", "3458 "])
def test_ucx_words_it_does_not_know_are_said_as_they_are(process):
    line = (
        f"[1797546233.443022] [h3:{process}:0]   mm_iface.c:801  UCX  ERROR failed to "
        "get the first receive descriptor\n"
    )
    assert library_warnings(line) == [
        "h3: UCX said: failed to get the first receive descriptor"
    ]


def test_a_probe_that_passed_with_a_library_warning_warns():
    folder = os.path.join(LIBRARY, "openmpi4.1-small-shm-probe")
    judgement = judge.diagnose_probe(*load_launch(folder), 3.0)
    assert verdict(judgement) == "warn -"
    assert all(link.verdict == "pass" for link in judgement.probe.links)
    assert judgement.findings[0].startswith(
        "mh2a09aa12-h2: Open MPI found too little room in /dev/shm"
    )


# UCX's own words where the listen backlog of the host it connected to ran
# out (as its tcp transport prints them, 128 test hosts under MPICH 4.0): the
# cause it names, not the shared address or firewall that a refused
# connection alone suggests.
BACKLOG = (
    "[1798000000.1] [h7:4242 :0]     tcp_ep.c:1234 UCX  ERROR connect(fd=41, "
    "dest_addr=192.0.2.101:35083) failed: Connection refused\n"
    '[1798000000.2] [h7:4242 :0]     tcp_cm.c:99   UCX  ERROR try to increase "net.core.somaxconn" '
    "on the remote node\n"
)


def test_ucx_naming_its_own_cause_is_given_its_cure():
    (said,) = library_warnings(BACKLOG)
    assert said.startswith("h7: UCX's connections from there were refused, and UCX")
    assert "raise net.core.somaxconn and net.ipv4.tcp_max_syn_backlog" in said
    # Without UCX's own cause, a refused connection is what it was before.
    (refused,) = library_warnings(BACKLOG.split("\n")[0])
    assert refused.startswith("h7: UCX could not connect to 192.0.2.101:35083")


def test_refusals_by_ranks_that_gave_up_are_no_backlog():
    """MPICH 4.0, a host that rejects every new connection into it: its
    partners found it unreachable and ended, and its own connections to
    them were refused, with UCX's advice of a backlog beside them."""
    gave_up = (
        "[1] initial_address_exchange(145).:  ucx function returned with failed "
        "status(ucx_init.c 145 initial_address_exchange Destination is unreachable)\n"
    )
    said = library_warnings(gave_up, BACKLOG)
    assert said == [
        "h7: UCX's connections from there were refused by ranks that had already "
        "given up, having found a host unreachable (UCX's advice to raise "
        "net.core.somaxconn does not fit this): look at the hosts they could not "
        "connect to"
    ]


def test_the_launchers_daemon_with_no_way_back_is_named_once():
    # MPICH 4.0's proxies on two hosts whose switch died, as a run printed it.
    said = "\n".join(
        f'[proxy:0:{i}@h{i}] HYDU_sock_connect (utils/sock/sock.c:141): unable to connect from "h{i}" '
        f'to "192.0.2.11" (No route to host)\n[proxy:0:{i}@h{i}] main (pm/pmiserv/pmip.c:149): '
        "unable to connect to server 192.0.2.11 at port 38119 (check for firewalls!)"
        for i in (4, 5, 4)
    )
    assert no_way_back(
        said, "ORTE was unable to reliably start one or more daemons."
    ) == [
        NoWayBack("h4", "192.0.2.11", "No route to host"),
        NoWayBack("h5", "192.0.2.11", "No route to host"),
    ]

"""Speeds that real probes measured, judged against the cluster itself."""

import glob
import os
import re
from dataclasses import replace

import pytest
from conftest import SPEEDS
from test_groups import load_launch

from mpi_hello_check import judge
from mpi_hello_check.records import Plan, Speed
from mpi_hello_check.statistics import judge_losses, judge_speeds, speed_candidates


def speeds_of(path):
    with open(path) as file:
        rows = [line.split() for line in file if line.strip()]
    return [Speed(r[0], r[1], float(r[2]), float(r[3])) for r in rows]


def inits_of(path):
    with open(path) as file:
        return [tuple(line.split()[:2]) for line in file if line.strip()]


def four_hosts(change=lambda s: s):
    hosts = ["h1", "h2", "h3", "h4"]
    return [change(Speed(a, b, 0.0004, 40e6)) for a in hosts for b in hosts if a != b]


def matches(pattern, lines):
    return any(re.search(pattern, line) for line in lines)


def test_healthy_clusters_are_not_called_slow():
    """16 test hosts that share two cores: the load of the probe makes some
    links slow, but no finding comes of it."""
    samples = glob.glob(os.path.join(SPEEDS, "*-healthy*"))
    assert samples
    for sample in samples:
        assert judge_speeds(speeds_of(sample), 4, "4").findings == [], sample


SLOW = os.path.join(SPEEDS, "openmpi4.1-h3-sends-at-1mbit")


def test_a_host_that_sends_slowly_is_named():
    found = judge_speeds(speeds_of(SLOW), 4, "4", inits=inits_of(SLOW + ".inits"))
    assert matches(
        r"^1[56] slow links \(bandwidth below 1/4 of the median [0-9.]+ MB/s, .*\): "
        r"h3 -> h1 \(0\.1 MB/s\); h3 -> h2 ",
        found.findings,
    )
    assert matches(
        r"^every slow link has h3 at one end: its link, or its switch port\?$",
        found.findings,
    )
    assert not matches("MPI_Init", found.findings)
    assert found.named == ["h3"]


def test_the_slow_hosts_slowest_link_is_measured_alone_first_and_confirms_it():
    speeds = speeds_of(SLOW)
    candidates = speed_candidates(speeds, 4)
    assert "h3" in candidates[0]
    assert sum("h3" in link for link in candidates) == 1
    alone = [s for s in speeds if (s.source, s.dest) == candidates[0]]
    found = judge_speeds(speeds, 4, "4", alone)
    assert matches("^every slow link has h3 at one end", found.findings)


def test_a_slow_host_that_makes_its_partners_look_slow_names_only_itself():
    def change(s):
        if s.source == "h3":
            s.bandwidth = 100000
        elif s.dest == "h3" and s.source != "h4":
            s.bandwidth = 9e6
        if (s.source, s.dest) == ("h4", "h2"):
            s.rtt = 0.006
        return s

    found = judge_speeds(four_hosts(change), 4, "4")
    assert matches("^every slow link has h3 at one end", found.findings)
    assert not matches("h2 is at one end|h4 is at one end", found.findings)


def test_links_into_a_host_slow_for_a_moment_name_nothing():
    def change(s):
        if s.dest == "h4" and s.source != "h2":
            s.rtt = 0.007
        return s

    speeds = four_hosts(change)
    a, b = speed_candidates(speeds, 4)[0]
    assert b == "h4"
    alone = [s for s in four_hosts() if (s.source, s.dest) == (a, b)]
    assert judge_speeds(speeds, 4, "4", alone).findings == []


def test_slow_hosts_that_measured_apart_were_not_slow_take_the_others_with_them():
    """A healthy probe of 64 test hosts under MPICH 4.0, 8 cores: seven hosts
    looked slow under the load of the others. The three measured apart
    were not, and the four not measured were as slow as they, no more: the
    same load."""
    sample = os.path.join(SPEEDS, "mpich4.0-64-hosts-busy")
    speeds, alone = speeds_of(sample), speeds_of(sample + ".apart")
    assert len(speed_candidates(speeds, 4)) > 3
    assert {(s.source, s.dest) for s in alone} <= set(speed_candidates(speeds, 4)[:3])
    assert judge_speeds(speeds, 4, "4", alone).findings == []
    # Where one of them was slow again apart, the others stand with it.
    slow_again = [replace(alone[0], bandwidth=1e5)] + alone[1:]
    found = judge_speeds(speeds, 4, "4", slow_again)
    assert len([f for f in found.findings if "is at one end of" in f]) > 1


def test_a_link_that_no_host_explains_counts_only_where_slow_again_alone():
    speeds = speeds_of(os.path.join(SPEEDS, "openmpi4.1-healthy-b"))
    candidates = speed_candidates(speeds, 4)
    assert candidates, "the noisiest healthy sample has no link to measure alone"
    a, b = candidates[0]
    alone = [Speed(a, b, s.rtt, 1000) for s in speeds if (s.source, s.dest) == (a, b)]
    found = judge_speeds(speeds, 4, "4", alone)
    assert matches(
        rf"^1 slow links .*: {a} -> {b} \(.*; alone: 0\.0 MB/s.*\)$", found.findings
    )
    assert not matches("at one end", found.findings)


def test_hosts_slow_to_enter_and_to_start_mpi():
    entries = [("h1", "0.4"), ("h2", "0.5"), ("h3", "5.2"), ("h4", "0.6")]
    inits = [("h1", "0.7"), ("h2", "9.0"), ("h3", "0.8"), ("h4", "0.6")]
    found = judge_speeds(
        speeds_of(os.path.join(SPEEDS, "mpich4.0-healthy")),
        4,
        "4",
        None,
        inits,
        entries,
    )
    assert matches(
        r"^entering h3 took 5\.2 s, against a median of 0\.6 s: is its ssh server looking up names",
        found.findings,
    )
    assert matches(
        r"^MPI_Init took 9\.0 s on h2, against a median of 0\.8 s", found.findings
    )
    assert not matches("h1|h4", found.findings)


# --- large messages

PROBES = os.path.join(os.path.dirname(SPEEDS), "probes")


def probed(folder):
    return judge.diagnose_probe(*load_launch(folder), 3.0).probe.speeds


@pytest.mark.parametrize("mpi", ["openmpi4.1", "mpich4.0"])
def test_a_host_that_drops_large_packets_is_named(mpi):
    """Real probes over three test hosts, the second of which drops every
    packet longer than 9000 bytes: its links out of it carry pings and lose
    the bursts' messages (into it, the kernel's retransmissions, in smaller
    packets, get through, slowly)."""
    folder = os.path.join(PROBES, f"{mpi}-large-packets")
    speeds = probed(folder)
    host = speeds[0].source.split("-")[0]
    h1, h2, h3 = (f"{host}-h{i}" for i in (1, 2, 3))
    found = judge_losses(speeds, probed(os.path.join(folder, "apart")))
    assert found.lossy == [(h2, h1), (h2, h3)]
    assert found.findings == [
        f"{h2} -> {h1}: small messages pass, messages of 16384 bytes never arrive "
        "(an MTU mismatch on the path?)",
        f"{h2} -> {h3}: small messages pass, messages of 16384 bytes never arrive "
        "(an MTU mismatch on the path?)",
        f"every link that loses them has {h2} at one end: is its MTU, or its switch "
        "port's, other than the other hosts'?",
    ]
    assert found.named == [h2]
    # The links between the others carried the large message.
    assert {(s.source, s.dest) for s in speeds if s.carried == 1048576} == {
        (h1, h3),
        (h3, h1),
    }


@pytest.mark.parametrize(
    "tail, lost, garbled, carried",
    [
        ("8 6 16384 1048576 ok", 0, 0, 1048576),
        ("8 0 16384 1048576 untested", 16384, 0, 0),
        ("8 6 16384 1048576 lost", 1048576, 0, 0),
        ("8 6 16384 1048576 wrong", 0, 1048576, 0),
        # Slow: its bursts were answered, too slowly to send it the large one.
        ("8 1 16384 1048576 untested", 0, 0, 0),
        # A partner that answered nothing shows nothing of the link's sizes.
        ("0 0 16384 1048576 untested", 0, 0, 0),
        # A probe of before the large messages.
        ("8 6", 0, 0, 0),
        # A ping went unanswered, and no burst was sent after it: nothing
        # larger was lost.
        ("3 0 16384 1048576 untested 1", 0, 0, 0),
        ("8 0 16384 1048576 untested 0", 16384, 0, 0),
        # A ping answered late, as TCP sent it again: what else the link
        # lost, it lost as packets, not for their size.
        ("8 0 16384 1048576 untested 1", 0, 0, 0),
        ("8 6 16384 1048576 lost 1", 0, 0, 0),
        ("8 6 16384 1048576 ok 1", 0, 0, 1048576),
        ("8 6 16384 1048576 wrong 1", 0, 1048576, 0),
        # Its round sent no large message: over many hosts, each sends its
        # own over a few of its links.
        ("8 6 16384 1048576 unsent 0", 0, 0, 0),
        ("8 0 16384 1048576 unsent 0", 16384, 0, 0),
    ],
)
def test_what_a_speed_line_says_of_large_messages(tail, lost, garbled, carried):
    plan = Plan.parse(
        "launcher mpich 4.0 /usr/bin/mpiexec.mpich\nprogram mpich p\nmode hosts\n"
        "limit 9\nranks 2\nrank 0 h1 h1\nrank 1 h2 h2\ncopies 1\n"
    )
    split = judge.split_output(
        judge.plan_launcher(plan),
        [f"[0] mpi-hello-pairs-speed 0 1 0.0001 4e7 {tail}\n"],
        [],
    )
    (speed,) = judge.probe_links(plan, split).speeds
    assert (speed.lost, speed.garbled, speed.carried) == (lost, garbled, carried)
    assert speed.large_due == (" unsent" not in tail)


def test_a_loss_that_measured_apart_does_not_repeat_is_none():
    """A partner that was not running when its reply was waited for loses
    nothing: the link measured apart carried them."""
    speeds = four_hosts(lambda s: replace(s, carried=1048576))
    speeds[0] = replace(speeds[0], lost=16384, carried=0)
    again = replace(speeds[0], lost=0, carried=1048576)
    assert judge_losses(speeds).lossy == [(speeds[0].source, speeds[0].dest)]
    found = judge_losses(speeds, [again])
    assert (found.lossy, found.findings, found.carried) == ([], [], 11)
    # Where that was the only one measured again, another that was not is
    # taken for the same load; where a loss held apart, it stands.
    speeds[1] = replace(speeds[1], lost=16384, carried=0)
    assert judge_losses(speeds, [again]).lossy == []
    held = replace(speeds[0], carried=0)
    assert len(judge_losses(speeds, [held]).lossy) == 2


def test_two_hosts_that_lose_large_messages_are_not_told_apart():
    speeds = [Speed("h1", "h2", 1e-4, 4e7, lost=16384), Speed("h2", "h1", 1e-4, 4e7)]
    assert judge_losses(speeds).named == []


# --- lost packets

from mpi_hello_check.records import TcpCounters  # noqa: E402
from mpi_hello_check.statistics import judge_packet_loss  # noqa: E402


def counters(*rows):
    """Hosts h1, h2, ...: (received, sent, resent, out of order[, needless])
    each."""
    return [TcpCounters(f"h{i}", *row) for i, row in enumerate(rows, 1)]


@pytest.mark.parametrize(
    "words, found",
    [
        ("306 2809 90 4 88", TcpCounters("h2", 306, 2809, 90, 4, 88)),
        # With its links' flaps, where sysfs shows them.
        ("306 2809 90 4 88 2", TcpCounters("h2", 306, 2809, 90, 4, 88, 2)),
        # A kernel that counts no duplicate SACKs.
        ("306 2809 90 4", TcpCounters("h2", 306, 2809, 90, 4, 0)),
        ("306 2809 90", None),
        ("306 2809 90 -4 0", None),
    ],
)
def test_what_a_tcp_line_says(words, found):
    plan = Plan.parse(
        "launcher mpich 4.0 /usr/bin/mpiexec.mpich\nprogram mpich p\nmode hosts\n"
        "limit 9\nranks 2\nrank 0 h1 h1\nrank 1 h2 h2\ncopies 1\n"
    )
    split = judge.split_output(
        judge.plan_launcher(plan), [f"[1] mpi-hello-pairs-tcp 1 {words}\n"], []
    )
    assert judge.probe_links(plan, split).tcp == ([found] if found else [])


# Each host sends about ten times the segments it counts received: TCP
# counts a large batch that arrives at once as one.
SOUND = (3400, 30000, 88, 3)


def speeds_over(count, late):
    """Every link of hosts h1 ... h<count> measured, those of ``late``
    with a ping answered late."""
    hosts = [f"h{i}" for i in range(1, count + 1)]
    return [
        Speed(a, b, 1e-4, 4e8, pings_lost=(a, b) in late)
        for a in hosts
        for b in hosts
        if a != b
    ]


# A ping answered late on one link into h2.
INTO_H2 = [("h1", "h2")]


@pytest.mark.parametrize(
    "rows, late, named, words",
    [
        # Healthy runs of 64 hosts, 16 ranks a core: a few segments resent,
        # a few out of order, on the busiest host.
        ([SOUND] * 6, [], [], None),
        # The most of either kind that a host of those runs had: 10 out of
        # order (MPICH, 64 hosts), 1.6% resent (Open MPI, 128 hosts).
        ([(4200, 42000, 680, 10)] + [SOUND] * 5, [], [], None),
        # A host of a slow build (the sanitizer's) resent 4.7%, too early:
        # nothing arrived anywhere after a gap.
        ([(100, 950, 2, 0), (100, 950, 1, 1), (100, 954, 45, 0)], [], [], None),
        # Four healthy hosts: h1's kernel took batches apart, 4 of the 306
        # it received, and the others took what arrived reordered for lost
        # and sent it again, 90 segments that their receivers reported
        # they had. Without those reports, it reads as packets lost into h1,
        # where a ping was late too.
        (
            [(306, 2809, 0, 4), (277, 2803, 45, 0, 45)]
            + [(280, 2806, 45, 0, 45), (284, 2813, 0, 0)],
            INTO_H2,
            [],
            None,
        ),
        # Five healthy hosts of the sanitizer's build: one batch into h2
        # dropped, 45 segments sent again, and 4 out of order after it. No
        # ping was late: one batch is no bad cable. With a late ping on a
        # link of h2, it is named.
        (
            [(300, 2800, 0, 0), (342, 2800, 0, 4)] + [(300, 2800, 15, 0)] * 3,
            [],
            [],
            None,
        ),
        (
            [(300, 2800, 0, 0), (342, 2800, 0, 4)] + [(300, 2800, 15, 0)] * 3,
            INTO_H2,
            ["h2"],
            "into",
        ),
        # Five healthy hosts of Open MPI's build, and a sixth launching: h4
        # had 8 of 396 segments out of order (2.0%), and the others resent
        # 89 that it lacked, two batches; no ping was late.
        (
            [(3700, 3750, 20, 0), (3700, 3750, 25, 0), (3700, 3750, 24, 0)]
            + [(396, 3750, 0, 8), (3700, 3750, 20, 0)],
            [],
            [],
            None,
        ),
        # 10% of the packets into h2 dropped, over six hosts: what the
        # others resent, their receivers lacked.
        (
            [(1138, 5197, 34, 0), (821, 4027, 12, 20, 6), (776, 4851, 97, 0)]
            + [(749, 4840, 59, 0), (767, 4992, 115, 1), (770, 4260, 39, 0)],
            [],
            ["h2"],
            "into",
        ),
        # 10% of the packets into h2 dropped, over six hosts, Open MPI's
        # build: h3, healthy, had 5 of 470 out of order, and late pings on
        # its two links with h2 only, which h2's loss explains.
        (
            [(3700, 3750, 80, 0), (395, 3750, 0, 19), (470, 3750, 70, 5)]
            + [(3700, 3750, 75, 0), (3700, 3750, 70, 0), (3700, 3750, 78, 0)],
            [("h1", "h2"), ("h3", "h2"), ("h2", "h3")],
            ["h2"],
            "into",
        ),
        # 10% of the packets into h2 dropped, over three hosts.
        ([(92, 900, 80, 0), (92, 97, 4, 11), (92, 1000, 60, 0)], [], ["h2"], "into"),
        ([(54, 60, 1, 0), (54, 60, 0, 5), (110, 950, 22, 0)], INTO_H2, ["h2"], "into"),
        # Out of h2: it resends, and the others receive with gaps.
        (
            [(900, 900, 0, 12), (900, 900, 120, 0), (900, 900, 2, 12)],
            [],
            ["h2"],
            "out of",
        ),
        # A healthy run of five hosts on a busy machine: h3 and h4 each had
        # 6 of 432 segments out of order, the others resent 67, and no ping
        # was late. With a late ping on a link of h3, h3 is named.
        (
            [
                (430, 3000, 20, 0),
                (430, 3000, 27, 1),
                (432, 3000, 5, 6),
                (432, 3000, 5, 6),
            ]
            + [(430, 3000, 20, 0)],
            [],
            [],
            None,
        ),
        # 10% of what h2 sends lost on the way (Open MPI, six hosts): h2
        # resent 17.8% of what it sent, and the gaps its partners saw are
        # mostly below their share, but h5's; pings were late on as many
        # links of h5 as of h2. The stronger evidence is h2's.
        (
            [
                (450, 4000, 5, 0),
                (400, 4170, 744, 0),
                (450, 4000, 5, 0),
                (450, 4000, 5, 0),
            ]
            + [(468, 4000, 10, 5), (450, 4000, 5, 8)],
            [("h2", "h1"), ("h3", "h2"), ("h5", "h1"), ("h4", "h5")],
            ["h2"],
            "out of",
        ),
        # Both ways, over many hosts: h2 has both kinds, and each partner
        # its small share of one.
        (
            [SOUND, (3400, 30000, 900, 120)] + [SOUND] * 6,
            [],
            ["h2"],
            "into and out of",
        ),
    ],
)
def test_the_hosts_that_lose_packets(rows, late, named, words):
    found = judge_packet_loss(counters(*rows), speeds_over(len(rows), late))
    assert found.named == named
    if words:
        assert found.findings[0].startswith(f"h2: packets {words} it are lost:")
        assert "(a bad cable, switch port or network card?)" in found.findings[0]
    else:
        assert found.findings == []


# A run of six test hosts, 10% of the packets into h2 dropped (MPICH 4.0):
# h6 resent what it sent into h2, 3.1% of its segments, and h3's kernel
# took a batch apart, while h2's gaps are only 2.6% of what it received.
# The links on which a ping was answered late all end at h2.
SIX_HOSTS_H2_LOSSY = [
    (496, 4527, 3, 0),
    (231, 1948, 2, 6),
    (444, 4636, 27, 7),
    (408, 3799, 29, 0),
    (372, 3727, 0, 0),
    (396, 4497, 138, 0),
]
SIX_HOSTS_LATE = [
    ("h1", "h2"),
    ("h2", "h3"),
    ("h2", "h5"),
    ("h2", "h6"),
    ("h4", "h2"),
    ("h6", "h2"),
]


@pytest.mark.parametrize(
    "late, named, words",
    [
        # Without the pings, h3's gaps are too few to name it, and h2's
        # (2.6% of what it received) go further past their share than h6's
        # resends (3.1% of what it sent).
        ([], ["h2"], "into"),
        (SIX_HOSTS_LATE, ["h2"], "into"),
        # Pings late on one link of h6 only: h6's own, as its counters say.
        ([("h6", "h1")], ["h6"], "out of"),
        # Late pings that point at a host the counters do not: none named.
        ([("h1", "h5"), ("h5", "h4"), ("h5", "h6")], [], None),
    ],
)
def test_late_pings_tell_which_host_loses_packets(late, named, words):
    found = judge_packet_loss(counters(*SIX_HOSTS_H2_LOSSY), speeds_over(6, late))
    assert found.named == named
    if words:
        assert found.findings[0].startswith(f"{named[0]}: packets {words} it are lost:")
    if late == SIX_HOSTS_LATE:
        assert (
            "; a ping was answered late, or never, on 6 of the 10 links measured to "
            "and from it (a bad cable" in found.findings[0]
        )


@pytest.mark.parametrize(
    "carried, measured, due, name",
    [
        (12, 12, 12, "large messages: 12 of 12 directed links carried 1048576 bytes intact"),
        (1988, 16256, 2032, "large messages: 1988 directed links sampled of 16256, all carried 1048576 bytes intact"),
        (0, 6, 6, "large messages: none sent, all 6 directed links too slow"),
    ],
)  # fmt: skip
def test_large_messages_sent_over_some_links_are_said_to_be_a_sample(
    carried, measured, due, name
):
    from mpi_hello_check.measure import large_step_name

    assert large_step_name(carried, measured, 1048576, due) == name


@pytest.mark.parametrize(
    "sound, measured, name",
    [(10, 12, "10 directed links"), (3, 4, "3 directed links sampled of 12")],
)
def test_speeds_of_some_links_are_said_to_be_a_sample(sound, measured, name):
    """Over thousands of hosts the probe measures some of its rounds only:
    the speed's step says of how many links that passed."""
    from mpi_hello_check.measure import speed_links
    from mpi_hello_check.records import LinkState

    hosts = ["h1", "h2", "h3", "h4"]
    links = [
        LinkState(a, b, "pass", "ok", "ok", "-") for a in hosts for b in hosts if a != b
    ]
    probe = judge.ProbeLinks(links, [], [], [])
    assert speed_links(sound, measured, probe) == name


def test_a_host_whose_link_flapped_is_named_first():
    """A link down for three seconds while the probe ran: TCP resent a
    burst to the host, in order, with no gap anywhere."""
    rows = [(900, 900, 40, 0, 0, 0), (700, 700, 120, 0, 0, 2), (900, 900, 40, 0, 0, 0)]
    found = judge_packet_loss(counters(*rows), speeds_over(3, [("h1", "h2")]))
    assert found.named == ["h2"]
    assert found.findings == [
        "h2: its link went down and came back (2 changes) while the probe ran, by its "
        "interfaces' carrier (a flapping cable, switch port or network card?): what runs "
        "over it stalls while it is down, and fails where that outlasts a time limit"
    ]

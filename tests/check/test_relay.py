"""The pre-flight's tree: its shares, its relays' lines, and whole visits
through relays that run the check's own code, over a stand-in agent that
runs each command here (a relay that cannot be entered, a relay that
hangs)."""

import os
import stat
import sys

import pytest

from mpi_hello_check import relay
from mpi_hello_check.supervise import Engine

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "check")


@pytest.mark.parametrize(
    "count, fanout, sizes",
    [
        (16, 3, [6, 5, 5]),
        (2, 3, [1, 1]),
        (12, 4, [3, 3, 3, 3]),
        (130, 32, [5, 5] + [4] * 30),
    ],
)
def test_shares_are_even_and_in_order(count, fanout, sizes):
    hosts = [f"h{i}" for i in range(count)]
    parts = relay.shares(hosts, fanout)
    assert [len(p) for p in parts] == sizes
    assert [h for p in parts for h in p] == hosts


@pytest.mark.parametrize(
    "count, fanout, flat, tree, levels",
    [
        (128, 32, False, False, 0),
        (129, 32, False, True, 1),
        (10000, 32, False, True, 2),
        (10000, 32, True, False, 0),
        (13, 3, False, True, 1),
    ],
)
def test_the_tree_starts_past_four_fanouts(count, fanout, flat, tree, levels):
    job = relay.Job([f"h{i}" for i in range(count)], {}, ["ssh"], 30, fanout, flat)
    assert job.through_tree() == tree
    assert job.levels() == levels
    assert job.relay_limit() == 35 * max(1, levels)


def test_a_job_travels_whole():
    job = relay.Job(
        ["a", "b"], {"a": "echo 'x' \"y\"", "b": "true"}, ["ssh", "-o", "X=1"], 7
    )
    assert relay.Job.decoded(job.encoded()) == job


def test_answers_that_are_not_ones_are_none():
    good = relay.answer_line("h2", relay.Visited(0, "self", 0.2), "out\n", "")
    other = relay.answer_line("h9", relay.Visited(0, "self", 0.2), "", "")
    text = "\n".join(
        [
            good,
            other,
            good[:-10],
            relay.answer_line("h3", relay.Visited(255, "self", 1.0), "", "no\n"),
            'mpi-hello-relayed {"host": "h4"}',
            "noise",
        ]
    )
    found = relay.read_answers(text, {"h2", "h3", "h4"})
    assert sorted(found) == ["h2", "h3"]
    assert found["h2"] == (relay.Visited(0, "self", 0.2), "out\n", "")
    assert found["h3"][0].status == 255


@pytest.fixture
def agent(tmp_path):
    """A stand-in for ssh: HOST COMMAND runs COMMAND here, with HOST in
    MPI_HELLO_TEST_HOST; it cannot enter "down", and "slow" hangs."""
    path = tmp_path / "agent"
    path.write_text(
        "#!/bin/sh\n"
        'case $1 in down) echo "down: no route" >&2; exit 255 ;; '
        "slow) exec sleep 60 ;; esac\n"
        'MPI_HELLO_TEST_HOST=$1 exec /bin/sh -c "$2"\n'
    )
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def visit_all(tmp_path, agent, hosts, fanout, limit=10):
    files = tmp_path / "files"
    files.mkdir()
    job = relay.Job(
        hosts,
        {h: f"echo visited {h} as $MPI_HELLO_TEST_HOST" for h in hosts},
        [agent],
        limit,
        fanout,
        support=os.path.abspath(CHECK),
    )
    env = {
        **os.environ,
        "PATH": f"{os.path.dirname(sys.executable)}:{os.environ['PATH']}",
    }
    visits = relay.Visits(
        Engine(),
        lambda h: (str(files / f"{h}.out"), str(files / f"{h}.err")),
        env=env,
        work=str(tmp_path),
    )
    found = visits.run(job)
    said = {h: (files / f"{h}.out").read_text() for h in found}
    return found, said, visits.relayed_by


def test_through_relays_every_host_answers_once(tmp_path, agent):
    hosts = [f"h{i}" for i in range(13)]
    found, said, relayed_by = visit_all(tmp_path, agent, hosts, 3)
    assert sorted(found) == sorted(hosts)
    assert all(v.status == 0 for v in found.values())
    # Each relay visits itself and its share, through the agent.
    shares = relay.shares(hosts, 3)
    for part in shares:
        assert said[part[0]] == f"visited {part[0]} as {part[0]}\n"
        for host in part[1:]:
            assert said[host] == f"visited {host} as {host}\n"
    assert relayed_by == {h: part[0] for part in shares for h in part}


def test_the_share_of_a_relay_that_fails_or_hangs_is_visited_from_here(tmp_path, agent):
    # Shares of 5, 4 and 4: "down" and "slow" are the second and third relays.
    hosts = [
        "a1",
        "a2",
        "a3",
        "a4",
        "a5",
        "down",
        "b2",
        "b3",
        "b4",
        "slow",
        "c2",
        "c3",
        "c4",
    ]
    found, said, relayed_by = visit_all(tmp_path, agent, hosts, 3, limit=2)
    assert sorted(found) == sorted(hosts)
    assert found["down"].status == 255
    assert found["slow"].ended == "timeout"
    for host in ("b2", "b3", "b4", "c2", "c3", "c4"):
        assert found[host].status == 0 and host not in relayed_by
        assert said[host] == f"visited {host} as {host}\n"
    assert all(relayed_by[h] == "a1" for h in ("a1", "a2", "a3", "a4", "a5"))

"""The pre-flight's connection test: its judging on what visits and the
listener said, filled in by hand, and one round over this machine's
loopback."""

import socket
import subprocess
import sys

import pytest

from mpi_hello_check import connections, tags


@pytest.mark.parametrize(
    "said, met, wanted",
    [
        (("ok", "ok"), "ok", ""),
        (None, None, ""),
        (
            ("timed-out", "-"),
            None,
            "h3: connections out of h3 fail: one to h1 (192.0.2.11), where the check "
            "runs, timed out after 3 s.",
        ),
        (
            ("No-route-to-host", "-"),
            None,
            "one to h1 (192.0.2.11), where the check runs, failed (No route to host)",
        ),
        (
            ("ok", "timed-out"),
            "timed-out",
            "h3: connections into h3 fail: one from h1, where the check runs, timed "
            "out after 3 s, while one out of h3 got through.",
        ),
        # The listener's own attempt decides, where the visit gave up first.
        (("ok", "timed-out"), "ok", ""),
        (("ok", "ok"), "Connection-refused", "failed (Connection refused), while"),
        # Heard, but the attempt back had not ended in time.
        (("ok", "timed-out"), "pending", "timed out after 3 s, while one out"),
    ],
)
def test_one_host(said, met, wanted):
    found = connections.judge_host("h3", said, met, "h1", "192.0.2.11")
    assert (wanted in found) if wanted else found == ""


FAILED = "h{}: connections into h{} fail: one from h1 ... timed out"


@pytest.mark.parametrize(
    "failed, tested, local, kept, noted",
    [
        ([3], [1, 2, 3, 4], 1, [3], False),
        ([2, 3, 4], [1, 2, 3, 4], 1, [], True),  # all but this machine
        ([1, 2, 3, 4], [1, 2, 3, 4], 0, [], True),  # from outside the group
        ([2], [1, 2], 1, [], True),  # the one other host
        ([2, 3], [1, 2, 3, 4, 5], 0, [2, 3], False),
        ([], [1, 2, 3], 1, [], False),
    ],
)
def test_kept_out_unless_every_other_host_fails(failed, tested, local, kept, noted):
    findings = {f"h{i}": FAILED.format(i, i) for i in failed}
    verdict = connections.judge_all(
        findings, [f"h{i}" for i in tested], f"h{local}" if local else ""
    )
    assert sorted(verdict.kept_out) == [f"h{i}" for i in kept]
    assert bool(verdict.note) == noted
    if noted:
        assert "No host is kept out for it" in verdict.note


def visit(listener, host, port=None):
    """The visit's own code, run here as the host runs it."""
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            connections.VISIT,
            "127.0.0.1",
            str(port or listener.port),
            listener.token,
            host,
        ],
        capture_output=True,
        text=True,
        timeout=20,
    )
    return connections.said_by_visit(done.stdout)


def test_a_round_over_the_loopback():
    listener = connections.Listener()
    said = visit(listener, "h1")
    assert said == ("ok", "ok")
    assert listener.close() == {"h1": "ok"}


def test_a_port_that_refuses_and_a_stranger():
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    listener = connections.Listener()
    # The check's own listener is gone: the visit cannot connect out.
    listener.close()
    said = visit(listener, "h2", port)
    assert said == ("Connection-refused", "-")
    # Words without the run's token are not a visit of this run.
    other = connections.Listener()
    with socket.create_connection(("127.0.0.1", other.port)) as c:
        c.sendall(b"0000 h9 1\n")
    assert other.close() == {}


def test_the_visit_line_says_where_it_could_not_run():
    line = connections.visit_line("192.0.2.11", 4000, "abcd", "h2")
    done = subprocess.run(
        ["/bin/sh", "-c", line],
        env={"PATH": "/nonexistent"},
        capture_output=True,
        text=True,
        timeout=10,
    )
    assert done.stdout == f"{tags.CONNECTIONS}unknown -\n"
    assert connections.said_by_visit(done.stdout) is None

"""The pre-flight's connection test: its judging on what visits and the
listener said, filled in by hand, and one round over this machine's
loopback."""

import socket
import subprocess
import sys
import threading
import time

import pytest

from mpi_hello_check import between_hosts, connections, tags


@pytest.mark.parametrize(
    "out, met, wanted",
    [
        ("ok", "ok", ""),
        (None, None, ""),
        (
            "timed-out",
            None,
            "h3: connections out of h3 fail: one to h1 (192.0.2.11), where the check "
            "runs, timed out after 3 s.",
        ),
        (
            "No-route-to-host",
            None,
            "one to h1 (192.0.2.11), where the check runs, failed (No route to host)",
        ),
        (
            "ok",
            "timed-out",
            "h3: connections into h3 fail: one from h1, where the check runs, timed "
            "out after 3 s, while one out of h3 got through.",
        ),
        ("ok", "Connection-refused", "failed (Connection refused), while"),
        # Heard, but the attempt back had not ended in time.
        ("ok", "pending", "timed out after 3 s, while one out"),
        # Connected, but never heard from: not tested.
        ("ok", None, ""),
    ],
)
def test_one_host(out, met, wanted):
    said = connections.Said(out) if out else None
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
    return subprocess.Popen(
        [
            sys.executable,
            "-c",
            connections.VISIT,
            "127.0.0.1",
            str(port or listener.port),
            listener.token if listener else "0000",
            host,
        ],
        stdout=subprocess.PIPE,
        text=True,
    )


def said(process, host):
    return connections.said_by_visit(process.communicate(timeout=30)[0], host)


def deaf_host(listener, host):
    """A host whose visit names a port that nothing listens on, and keeps
    the check's words going: no connection gets into it."""
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    c = socket.create_connection(("127.0.0.1", listener.port), 5)
    c.sendall(f"{listener.token} {host} {port}\n".encode())
    lines = c.makefile("rb")
    lines.readline()
    while True:
        c.sendall(b"peers - -\n")
        if not lines.readline().startswith(b"more"):
            break
    c.close()


def test_a_ring_over_the_loopback():
    """Six hosts, one of them deaf: every host is tried both ways by two
    others, the ring closed at its ends, and the deaf host alone is kept
    out, for the connections into it."""
    listener = connections.Listener(expected=6)
    hosts = [f"h{i}" for i in range(1, 6)]
    visits = [visit(listener, h) for h in hosts]
    deaf = threading.Thread(target=deaf_host, args=(listener, "h6"))
    deaf.start()
    found = {h: said(v, h) for h, v in zip(hosts, visits)}
    deaf.join(30)
    met = listener.close()
    assert {h: met[h] for h in hosts} == dict.fromkeys(hosts, "ok")
    assert met["h6"] == "Connection-refused"
    tried = [(a, b) for a, into in listener.peers.items() for b in into if b]
    for host in hosts + ["h6"]:
        assert sum(b == host for _, b in tried) == connections.PEERS, tried
    for host in hosts:
        assert sum(a == host for a, _ in tried) == connections.PEERS, tried
        results = [r for r in found[host].peers if r != "-"]
        assert len(results) == connections.PEERS
        assert set(results) <= {"ok", "Connection-refused"}
    verdict = between_hosts.judge(
        listener.peers, found, set(), "here", listener.addresses
    )
    assert list(verdict.kept_out) == ["h6"]
    assert "h6: connections into h6 from other hosts fail: into h6 from " in (
        verdict.kept_out["h6"]
    )
    assert "failed (Connection refused)" in verdict.kept_out["h6"]
    assert verdict.partners["h6"][0] in hosts


def test_hosts_never_heard_from_hold_the_others_a_moment():
    """Two of five visits never come (their hosts cut off): the three
    close their ring once none has come for IDLE_SECONDS, and what they
    waited is said apart from their own time."""
    listener = connections.Listener(expected=5)
    began = time.monotonic()
    hosts = ["h1", "h2", "h3"]
    found = {h: said(v, h) for h, v in zip(hosts, [visit(listener, h) for h in hosts])}
    took = time.monotonic() - began
    listener.close()
    assert connections.IDLE_SECONDS <= took < connections.IDLE_SECONDS + 3
    tried = [(a, b) for a, into in listener.peers.items() for b in into if b]
    assert sorted(tried) == sorted((a, b) for a in hosts for b in hosts if a != b)
    assert all(set(s.peers) <= {"ok", "-"} for s in found.values())
    assert max(s.waited for s in found.values()) >= connections.IDLE_SECONDS / 2


def test_a_port_that_refuses_and_a_stranger():
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    listener = connections.Listener()
    # The check's own listener is gone: the visit cannot connect out.
    listener.close()
    assert said(visit(listener, "h2", port), "h2") == connections.Said(
        "Connection-refused", ("-",) * connections.PEERS
    )
    # Words without the run's token are not a visit of this run.
    other = connections.Listener()
    with socket.create_connection(("127.0.0.1", other.port)) as c:
        c.sendall(b"0000 h9 1\n")
    assert other.close() == {}


def test_a_check_slow_to_answer_is_no_failed_connection():
    """The check, busy (a whole group polling beside it), answers a visit
    later than a connection takes: the connection got through, and the
    visit says so, and that it waited on the check, which is no time of
    entering the host."""
    server = socket.create_server(("127.0.0.1", 0))

    def busy_check():
        connection, _ = server.accept()
        with connection:
            time.sleep(connections.CONNECT_SECONDS + 1)
            connection.sendall(b"-\n")
            connection.recv(512)
            connection.sendall(b"done\n")

    answering = threading.Thread(target=busy_check)
    answering.start()
    told = said(visit(None, "h2", server.getsockname()[1]), "h2")
    answering.join(30)
    server.close()
    assert told.out == "ok"
    assert told.waited >= connections.CONNECT_SECONDS + 1


def test_the_visit_line_says_where_it_could_not_run():
    line = connections.visit_line("192.0.2.11", 4000, "abcd", "h2")
    done = subprocess.run(
        ["/bin/sh", "-c", line],
        env={"PATH": "/nonexistent"},
        capture_output=True,
        text=True,
        timeout=10,
    )
    assert done.stdout == f"{tags.CONNECTIONS}h2 unknown -\n"
    assert connections.said_by_visit(done.stdout, "h2") is None


def test_a_task_of_srun_names_itself_and_takes_its_own_address():
    """The tasks of one srun step share a line and an output: each names
    itself as its report does, and connects to the address given for it,
    not to the one most hosts reach this machine at (192.0.2.1, which no
    one answers)."""
    listener = connections.Listener(expected=1)
    word = connections.addresses_word(
        {"h1": "192.0.2.1", "h2": "192.0.2.1", "h3": "127.0.0.1"}
    )
    assert word == "192.0.2.1 h3=127.0.0.1"
    line = connections.visit_line(word, listener.port, listener.token)
    done = subprocess.run(
        ["/bin/sh", "-c", "n=h3\n" + line],
        capture_output=True,
        text=True,
        timeout=30,
    )
    listener.close()
    told = connections.said_by_visit(done.stdout, "h3")
    assert (told.out, told.peers) == ("ok", ("-",) * connections.PEERS)
    assert connections.said_by_visit(done.stdout, "h1") is None
    assert listener.met == {"h3": "ok"}

"""The packet-size echoes: what they judge a black hole (answers filled in
by hand), which hosts they are sent to and at what size, and one round
through a real socket on this machine's loopback."""

import socket

import pytest

from mpi_hello_check import path_mtu
from mpi_hello_check.path_mtu import Answers, EchoResult, Target


@pytest.mark.parametrize(
    "answers, named",
    [
        (Answers(small=6, large=0, small_sent=6, large_sent=6), True),
        (Answers(small=6, large=1, small_sent=6, large_sent=6), False),
        # ICMP dropped altogether: unknown, never a fault.
        (Answers(small=0, large=0, small_sent=6, large_sent=6), False),
        # Refused by this machine's own route (the path told it a smaller MTU).
        (Answers(small=6, large=0, small_sent=6, large_sent=0), False),
    ],
)
def test_a_black_hole_is_small_answered_and_no_large(answers, named):
    target = Target("h3", "192.0.2.13", 1500)
    findings = path_mtu.judge_sizes([target], EchoResult({"h3": answers}, "raw socket"))
    if named:
        assert findings["h3"].startswith(
            "h3: packets of 1500 bytes to h3 (192.0.2.13) are lost while small ones "
            "arrive: 6 of 6 echoes of 60 bytes came back, none of 6 of 1500 bytes"
        )
    else:
        assert findings == {}


def test_targets_leave_out_this_machine_and_take_the_smaller_mtu():
    addresses = {"h1": "192.0.2.11", "h2": "192.0.2.12", "h3": "192.0.2.13", "h4": ""}
    routes = {"192.0.2.11": 0, "192.0.2.12": 9000, "192.0.2.13": 1500}
    theirs = {"h2": 1500, "h3": 0}
    targets = path_mtu.targets_of(
        ["h1", "h2", "h3", "h4"],
        lambda host, address: theirs.get(host, 0),
        addresses.get,
        routes.get,
    )
    assert targets == [
        Target("h2", "192.0.2.12", 1500),
        Target("h3", "192.0.2.13", 1500),
    ]


def test_an_answer_of_another_run_or_kind_is_not_counted():
    targets = [Target("h2", "192.0.2.12", 1500)]
    answers = {"h2": Answers()}
    mine, other = b"abcd", b"wxyz"
    reply = bytes([path_mtu.ICMP_ECHO_REPLY]) + bytes(7)
    path_mtu.count_answer(
        reply + path_mtu.payload_of(mine, 0, True, 1500), mine, targets, answers
    )
    path_mtu.count_answer(
        reply + path_mtu.payload_of(other, 0, False, 1500), mine, targets, answers
    )
    request = bytes([path_mtu.ICMP_ECHO_REQUEST]) + bytes(7)
    path_mtu.count_answer(
        request + path_mtu.payload_of(mine, 0, False, 1500), mine, targets, answers
    )
    assert answers["h2"] == Answers(large=1)


def test_pings_summary_is_read():
    summary = b"--- 192.0.2.12 ping statistics ---\n3 packets transmitted, 2 received, 33% packet loss\n"
    assert path_mtu.received_of(summary) == 2
    assert path_mtu.received_of(b"ping: sendmsg: Message too long\n") == 0


def test_the_checksum_is_the_internets():
    # RFC 1071's example.
    assert path_mtu.checksum(bytes.fromhex("0001f203f4f5f6f7")) == 0x220D


def test_the_loopback_answers_both_sizes():
    if path_mtu.open_socket() is None:
        pytest.skip(
            "this machine lets the check open neither a ping socket nor a raw one"
        )
    targets = [Target("lo", "127.0.0.1", 9000)]
    result = path_mtu.probe_sizes(targets)
    # Answered at once: sent no more.
    assert result.answers["lo"] == Answers(1, 1, 1, 1)
    assert path_mtu.judge_sizes(targets, result) == {}


def test_this_machines_own_address_has_no_route_to_judge():
    assert path_mtu.route_mtu("127.0.0.1") == 0
    assert path_mtu.route_mtu(socket.gethostbyname("localhost")) == 0

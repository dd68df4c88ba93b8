"""Judging the connections between hosts, on rings filled in by hand: each
host connects into the PEERS before it, around (as the listener pairs them
once the ring is closed)."""

import pytest

from mpi_hello_check import between_hosts
from mpi_hello_check.connections import PEERS, Said


def ring(order, fails):
    """The peers and the visits' words of a ring of ``order``, where
    ``fails(source, target)`` gives a link's result."""
    n = len(order)
    peers = {
        h: [order[(i - k) % n] for k in range(1, PEERS + 1)]
        for i, h in enumerate(order)
    }
    said = {h: Said("ok", tuple(fails(h, p) for p in peers[h])) for h in order}
    return peers, said


def behind(block):
    """A switch that ``block`` is cut off behind: its hosts reach each
    other, and no other host."""

    def fails(a, b):
        return "timed-out" if (a in block) != (b in block) else "ok"

    return fails


def deaf(host):
    return lambda a, b: "timed-out" if b == host else "ok"


HOSTS = [f"h{i}" for i in range(1, 13)]


@pytest.mark.parametrize(
    "fails, kept",
    [
        # One host behind a switch of its own: its four links fail.
        (behind({"h5"}), ["h5"]),
        # Two next to each other in the ring: each has three of four.
        (behind({"h5", "h6"}), ["h5", "h6"]),
        # Apart: and h4, h6, between them, each fail two of theirs; h4's
        # both into it. The hosts cut off explain them.
        (behind({"h3", "h5"}), ["h3", "h5"]),
        # Four next to each other: the two inside fail one link each, and
        # reach none but the block, apart from the others.
        (behind({"h4", "h5", "h6", "h7"}), ["h4", "h5", "h6", "h7"]),
        # No connection gets into h7 from the others: its two into it fail.
        (deaf("h7"), ["h7"]),
        # One link alone blames neither end.
        (lambda a, b: "timed-out" if (a, b) == ("h4", "h3") else "ok", []),
        (lambda a, b: "ok", []),
    ],
)
def test_who_is_kept_out(fails, kept):
    peers, said = ring(HOSTS, fails)
    verdict = between_hosts.judge(peers, said, set(), "login", {})
    assert sorted(verdict.kept_out) == kept
    assert not verdict.note


def test_the_launching_host_reaches_both_sides():
    """h1, where the check runs, reaches the block too: the links that got
    through join it to both, and yet the block is apart."""
    block = {"h4", "h5", "h6", "h7"}

    def fails(a, b):
        return "ok" if "h1" in (a, b) else behind(block)(a, b)

    order = ["h4", "h1", "h5", "h6", "h2", "h7", *HOSTS[7:], "h3"]
    peers, said = ring(order, fails)
    assert between_hosts.judge(peers, said, set(), "h1", {}, "h1").kept_out.keys() == (
        block
    )


def test_what_a_host_cut_off_is_told_and_whom_it_is_proven_with():
    peers, said = ring(HOSTS, behind({"h5", "h6"}))
    addresses = {h: f"192.0.2.{h[1:]}" for h in HOSTS}
    verdict = between_hosts.judge(peers, said, set(), "login", addresses)
    assert verdict.kept_out["h6"] == (
        "h6: connections between h6 and other hosts fail: out of h6 to h4 "
        "(192.0.2.4), h3 (192.0.2.3), h2 (192.0.2.2) timed out after 3 s; into h6 "
        "from h7, h8, h9, h10 timed out after 3 s, while those between h6 and login, "
        "where the check runs, got through. The ranks connect to each other: a "
        "firewall on h6, or a switch it is cut off behind?"
    )
    # A host that could not reach it, and reached every other, comes first.
    assert verdict.partners["h6"][0] in ("h2", "h3", "h4", "h7", "h8", "h9", "h10")
    assert "h5" not in verdict.partners["h6"]
    deafened = between_hosts.judge(*ring(HOSTS, deaf("h7")), set(), "login", {})
    assert deafened.kept_out["h7"].startswith(
        "h7: connections into h7 from other hosts fail: into h7 from h8, h9, h10, h11"
    )


def test_where_most_links_fail_none_is_kept_out():
    peers, said = ring(HOSTS[:6], lambda a, b: "Connection-refused")
    verdict = between_hosts.judge(peers, said, set(), "login", {})
    assert verdict.kept_out == {}
    assert f"({6 * PEERS} of {6 * PEERS} tried)" in verdict.note
    assert "No host is kept out for it" in verdict.note


def test_half_of_the_hosts_are_not_kept_out():
    peers, said = ring(HOSTS[:6], behind({"h1", "h2", "h3"}))
    verdict = between_hosts.judge(peers, said, set(), "login", {})
    assert verdict.kept_out == {} and "No host is kept out for it" in verdict.note
    # Two of six, each tried by most of the others: more than half of the
    # links fail, and yet the two are kept out.
    peers, said = ring(HOSTS[:6], behind({"h5", "h6"}))
    assert sum(r != "ok" for s in said.values() for r in s.peers) > 6 * PEERS / 2
    verdict = between_hosts.judge(peers, said, set(), "login", {})
    assert sorted(verdict.kept_out) == ["h5", "h6"]


def test_hosts_kept_out_already_and_links_not_tried_say_nothing():
    peers, said = ring(HOSTS, behind({"h5"}))
    # Kept out by the test with this machine: its links are left out.
    assert between_hosts.judge(peers, said, {"h5"}, "login", {}).kept_out == {}
    # A visit that tried no host ("-"), or said nothing.
    said["h6"] = Said("ok", ("-", "-"))
    del said["h7"]
    verdict = between_hosts.judge(peers, said, set(), "login", {})
    assert list(verdict.kept_out) == ["h5"]

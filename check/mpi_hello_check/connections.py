"""The pre-flight's connection test: each host's visit listens on a port of
its own and connects out to this machine's listener, which connects back
in, and tells it where the four hosts heard from last are listening: the
visit connects into them too. So connections are tested between this
machine and every host, and between the hosts, each host with up to
eight others (four into it, four out of it), in the order their visits
arrive. A host that no connection gets into, or none out of, would hold
every launch with it until its limit; it is kept out of the groups before
the first launch, and proven apart.

The MPI launchers need both ways: their daemons connect back to the
launcher, the launcher's side connects into every host, and the ranks
connect to each other."""

from __future__ import annotations

import ipaddress
import secrets
import shlex
import socket
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from . import tags

# How long each way is given: a healthy connection takes a round trip.
CONNECT_SECONDS = 3
# How many of the hosts heard from last each visit connects into.
PEERS = 4
# How long a host waits for the hosts after it to connect into it, and the
# first hosts for the last, into which they connect (so that each host has
# PEERS each way); the last visit lets them all go at once.
RING_WAIT_SECONDS = 2 * CONNECT_SECONDS + 1
# Where no visit has been heard from for this long, the first hosts heard
# from connect into the last, and those after start a ring of their own.
IDLE_SECONDS = 1.0
# The visit waits this long at most for each word of the check's: more
# hosts to connect into, or its leave.
WAIT_DONE_SECONDS = RING_WAIT_SECONDS + 2 * CONNECT_SECONDS + 2
# Names resolved at once, where each may wait on DNS.
RESOLVED_AT_ONCE = 64

# What the visit runs (python3 -c VISIT ADDRESSES PORT TOKEN HOST), where
# ADDRESSES is this machine's address, then any other that some hosts reach
# it at ("HOST=ADDRESS ..."): it prints "mpi-hello-connections HOST OUT
# WAITED PEER PEER [PEER...]" (the host named, since the tasks of one srun
# step share an output), its
# connection out to this machine and those into the hosts it was told of
# (PEERS at first, "-" for none, then any more it was told of last), each
# "ok" or why it failed, and the seconds it waited on the check's words,
# which wait on other hosts. It tells the check of them, and waits for its
# leave.
VISIT = f"""import socket, sys, threading, time
addresses, port, token, host = sys.argv[1:5]
addresses = addresses.split()
address = dict(w.split("=", 1) for w in addresses[1:]).get(host, addresses[0])
def why(error):
    if isinstance(error, socket.timeout):
        return "timed-out"
    return (error.strerror or str(error)).replace(" ", "-")
listening = socket.socket()
listening.bind(("", 0))
listening.listen(8)
out, peers, told, waited = "-", ["-"] * {PEERS}, [], 0.0
try:
    check = socket.create_connection((address, int(port)), {CONNECT_SECONDS})
    # Connected, the way out is proven; the check, busy, may answer late.
    out = "ok"
    check.settimeout({WAIT_DONE_SECONDS})
    check.sendall(f"{{token}} {{host}} {{listening.getsockname()[1]}}\\n".encode())
    lines = check.makefile("rb")
    began = time.monotonic()
    told = lines.readline().decode().split()[: 2 * {PEERS}]
    waited += time.monotonic() - began
except OSError as error:
    out = out if out == "ok" else why(error)
def connect(i, peer, peer_port):
    try:
        socket.create_connection((peer, int(peer_port)), {CONNECT_SECONDS}).close()
        peers[i] = "ok"
    except (OSError, ValueError) as error:
        peers[i] = why(error) if isinstance(error, OSError) else "bad-address"
def connect_all(first, told):
    tries = [threading.Thread(target=connect, args=(first + i, *told[2 * i : 2 * i + 2]))
             for i in range(len(told) // 2)]
    for t in tries:
        t.start()
    for t in tries:
        t.join()
connect_all(0, told)
if out == "ok":
    try:
        check.settimeout({WAIT_DONE_SECONDS})
        while True:
            check.sendall(("peers " + " ".join(peers) + "\\n").encode())
            began = time.monotonic()
            more = lines.readline().decode().split()
            waited += time.monotonic() - began
            if more[:1] != ["more"]:
                break
            peers += ["-"] * (len(more) // 2)
            connect_all(len(peers) - len(more) // 2, more[1:])
    except OSError:
        pass
print("{tags.CONNECTIONS}" + host, out, f"{{waited:.2f}}", *peers)
"""


def visit_line(addresses: str, port: int, token: str, host: str = "") -> str:
    """The shell line of a host's visit that runs the test, or says that
    it could not (no python3 there). Without ``host``, the visit names
    itself as the node's own report does (``$n``), a task of srun."""
    named = shlex.quote(host) if host else '"$n"'
    words = " ".join(shlex.quote(w) for w in (VISIT, addresses, str(port), token))
    return (
        f"python3 -c {words} {named} 2>/dev/null || "
        f"echo '{tags.CONNECTIONS}'{named}' unknown -'\n"
    )


def addresses_word(sources: dict[str, str]) -> str:
    """ADDRESSES of the visit: the address most hosts reach this machine
    at, then each host that reaches it at another; "" where none does."""
    found = Counter(a for a in sources.values() if a)
    if not found:
        return ""
    most = found.most_common(1)[0][0]
    others = [f"{h}={a}" for h, a in sources.items() if a and a != most]
    return " ".join([most, *others])


def why(error: OSError) -> str:
    """An error of a connection, as the visit words it."""
    if isinstance(error, socket.timeout):
        return "timed-out"
    return (error.strerror or str(error)).replace(" ", "-")


def source_address(name: str) -> str:
    """This machine's address on its route to ``name``, which the host
    connects to; empty where the name does not resolve here."""
    try:
        found = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_DGRAM)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.connect((found[0][4][0], 9))
            return str(udp.getsockname()[0])
    except (OSError, IndexError):
        return ""


def source_addresses(hosts: list[str]) -> dict[str, str]:
    """source_address of every host, RESOLVED_AT_ONCE at a time."""
    with ThreadPoolExecutor(min(RESOLVED_AT_ONCE, max(1, len(hosts)))) as pool:
        return dict(zip(hosts, pool.map(source_address, hosts)))


@dataclass(eq=False)
class Visitor:
    """A visit that the listener heard from: where it listens, the hosts
    it is to connect into that it has not been told of yet (``more``), and
    how many were told to connect into it, and have said how that went."""

    host: str
    address: str
    port: int
    arrived: float
    more: list["Visitor"] = field(default_factory=list)
    told: int = 0
    reported: int = 0

    def settled(self) -> bool:
        return not self.more and self.reported >= self.told


def seen_as(peer: "Visitor", local: str) -> str:
    """Where a visit is told to connect into ``peer``: the address it came
    from, or, for a visit from a loopback address (this machine's own),
    this machine's address on the way to the visit told (``local``)."""
    try:
        loopback = ipaddress.ip_address(peer.address).is_loopback
    except ValueError:
        loopback = False
    return local if loopback else peer.address


def read_line(connection: socket.socket) -> list[str]:
    """The words of one line a visit sent, at most 512 bytes."""
    data = b""
    while b"\n" not in data and len(data) < 512:
        more = connection.recv(512 - len(data))
        if not more:
            break
        data += more
    return data.split(b"\n", 1)[0].decode(errors="replace").split()


def told_of(peers: list["Visitor"], local: str, word: str = "") -> bytes:
    """The line that tells a visit, whose connection came to ``local``,
    where to connect."""
    where = " ".join(f"{seen_as(p, local)} {p.port}" for p in peers) or "-"
    return f"{word}{where}\n".encode()


@dataclass
class Listener:
    """This machine's side: it accepts each visit's connection, tells it
    where to connect into the hosts heard from last, connects back to the
    port the visit names, and lets it go once the hosts after it have
    tried it. The first hosts then connect into the last: once every visit
    has been heard from, or none for IDLE_SECONDS.

    ``met`` holds, for each host heard from, how its connection back went
    ("ok", or why not); ``peers`` the hosts each visit was told to connect
    into, in the order its report gives them ("" for none); ``addresses``
    where each visit came from. ``expected`` is how many visits run the
    test; ``gone`` takes away one that ended unheard."""

    expected: int = 0
    token: str = field(default_factory=lambda: secrets.token_hex(8))
    met: dict[str, str] = field(default_factory=dict)
    peers: dict[str, list[str]] = field(default_factory=dict)
    addresses: dict[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listening.bind(("", 0))
        self.listening.listen(1024)
        self.listening.settimeout(0.2)
        self.port = int(self.listening.getsockname()[1])
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.open = True
        # Hosts that others may still be told to connect into, the last
        # heard from last; and the first hosts, which connect into the last.
        self.waiting: list[Visitor] = []
        self.first: list[Visitor] = []
        self.last_heard = time.monotonic()
        self.handlers: list[threading.Thread] = []
        self.accepting = threading.Thread(target=self.accept_all, daemon=True)
        self.accepting.start()

    def accept_all(self) -> None:
        while self.open:
            try:
                connection, peer = self.listening.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            handler = threading.Thread(
                target=self.serve, args=(connection, peer[0]), daemon=True
            )
            with self.lock:
                self.handlers.append(handler)
            handler.start()

    def serve(self, connection: socket.socket, address: str) -> None:
        """One visit: its words, the hosts it connects into, the connection
        back to it, its reports on those hosts, and its leave."""
        with connection:
            connection.settimeout(CONNECT_SECONDS)
            try:
                words = read_line(connection)
            except OSError:
                return
            if len(words) != 3 or words[0] != self.token or not words[2].isdigit():
                return
            visitor = Visitor(words[1], address, int(words[2]), time.monotonic())
            local = connection.getsockname()[0]
            into = self.arrive(visitor)
            try:
                connection.sendall(told_of(into, local))
            except OSError:
                pass
            self.connect_back(visitor)
            connection.settimeout(CONNECT_SECONDS + 1)
            while True:
                try:
                    read_line(connection)
                except OSError:
                    pass
                with self.changed:
                    for peer in into:
                        peer.reported += 1
                    self.changed.notify_all()
                into = self.next_peers(visitor)
                if not into:
                    break
                try:
                    connection.sendall(told_of(into, local, "more "))
                except OSError:
                    pass
            try:
                connection.sendall(b"done\n")
            except OSError:
                pass

    def all_heard(self) -> bool:
        return not self.open or len(self.peers) >= self.expected

    def arrive(self, visitor: Visitor) -> list[Visitor]:
        """The hosts heard from last, which ``visitor`` connects into."""
        with self.changed:
            into = self.waiting[-PEERS:][::-1]
            for peer in into:
                peer.told += 1
                if peer.told == PEERS:
                    self.waiting.remove(peer)
            self.peers[visitor.host] = [peer.host for peer in into] + [""] * (
                PEERS - len(into)
            )
            self.met[visitor.host] = "pending"
            self.addresses[visitor.host] = visitor.address
            self.waiting.append(visitor)
            if len(into) < PEERS:
                self.first.append(visitor)
            self.last_heard = visitor.arrived
            if self.all_heard():
                self.close_ring()
            self.changed.notify_all()
        return into

    def gone(self, host: str) -> None:
        """A visit ended: where it was never heard from, none waits for it."""
        with self.changed:
            if host not in self.peers:
                self.expected -= 1
                if self.all_heard():
                    self.close_ring()
                self.changed.notify_all()

    def close_ring(self) -> None:
        """The first hosts are told to connect into the last, so that each
        has PEERS each way; a visit heard from after it starts a ring of
        its own. Called with the lock held, once every visit has been
        heard from, or none for IDLE_SECONDS."""
        last = self.waiting[::-1]
        for visitor in self.first:
            for peer in last:
                taken = [h for h in self.peers[visitor.host] if h]
                taken += [m.host for m in visitor.more]
                if len(taken) >= PEERS:
                    break
                if peer is visitor or peer.host in taken or peer.told >= PEERS:
                    continue
                visitor.more.append(peer)
                peer.told += 1
        self.waiting.clear()
        self.first.clear()

    def next_peers(self, visitor: Visitor) -> list[Visitor]:
        """The hosts ``visitor`` is to connect into next, once it is told
        of them; none once the hosts told of it have said how it went, and
        no more will be (every visit heard from, or RING_WAIT_SECONDS gone)."""
        give_up = visitor.arrived + RING_WAIT_SECONDS + CONNECT_SECONDS + 2
        with self.changed:
            while time.monotonic() < give_up:
                idle = self.last_heard + IDLE_SECONDS
                if self.first and time.monotonic() >= idle:
                    self.close_ring()
                if time.monotonic() >= visitor.arrived + RING_WAIT_SECONDS:
                    for held in (self.waiting, self.first):
                        if visitor in held:
                            held.remove(visitor)
                if visitor.more:
                    more, visitor.more = visitor.more, []
                    self.peers[visitor.host] += [m.host for m in more]
                    return more
                held = visitor in self.waiting or visitor in self.first
                if not held and visitor.settled():
                    return []
                until = visitor.arrived + RING_WAIT_SECONDS if held else give_up
                if self.first:
                    until = min(until, idle)
                self.changed.wait(max(0.01, until - time.monotonic()))
        return []

    def connect_back(self, visitor: Visitor) -> None:
        try:
            with socket.create_connection(
                (visitor.address, visitor.port), CONNECT_SECONDS
            ):
                result = "ok"
        except OSError as error:
            result = why(error)
        with self.lock:
            self.met[visitor.host] = result

    def close(self) -> dict[str, str]:
        """Stops listening, once every visit under way has been let go
        (each within its limit); what was met."""
        self.open = False
        with self.changed:
            self.changed.notify_all()
        self.accepting.join(1.0)
        self.listening.close()
        deadline = time.monotonic() + CONNECT_SECONDS + 1
        with self.lock:
            handlers = list(self.handlers)
        for handler in handlers:
            handler.join(max(0.0, deadline - time.monotonic()))
        with self.lock:
            return dict(self.met)


@dataclass
class Said:
    """What a visit said: how its connection out to this machine went,
    each of those into the hosts it was told of ("-" where none), and how
    long it waited on others."""

    out: str
    peers: tuple[str, ...] = ()
    waited: float = 0.0


def said_by_visit(text: str, host: str) -> Said | None:
    """What the test of ``host``'s visit said, or None where it did not
    run."""
    start = f"{tags.CONNECTIONS}{host} "
    for line in text.split("\n"):
        if line.startswith(start):
            words = line[len(start) :].split()
            if len(words) < 2 or words[0] in ("unknown", "-"):
                return None
            try:
                waited = float(words[1])
            except ValueError:
                return None
            return Said(words[0], tuple(words[2:]), waited)
    return None


def worded(reason: str) -> str:
    """A reason as the visit or the listener gives it, for a sentence."""
    if reason in ("timed-out", "pending", "-"):
        return f"timed out after {CONNECT_SECONDS} s"
    return f"failed ({reason.replace('-', ' ')})"


def judge_host(
    host: str,
    said: Said | None,
    met: str | None,
    here: str,
    address: str,
    entry: str = "ssh",
) -> str:
    """One host's finding, or "" where its connections with this machine
    got through (or were not tested): ``said`` is what its visit said,
    ``met`` how this machine's connection back went, ``here`` this
    machine, at ``address``; ``entry`` is what enters the host."""
    if said is None:
        return ""
    if said.out != "ok":
        return (
            f"{host}: connections out of {host} fail: one to {here} ({address}), where "
            f"the check runs, {worded(said.out)}. The launcher's daemons on {host} connect back "
            f"to the launcher this way: a firewall on {host} dropping what it sends, or "
            f"its network down?"
        )
    if met in (None, "ok"):
        return ""
    return (
        f"{host}: connections into {host} fail: one from {here}, where the check runs, "
        f"{worded(met)}, while one out of {host} got through. The launcher's side "
        f"and the ranks connect into every host: a firewall on {host} that lets {entry} "
        "in, and nothing else?"
    )


@dataclass
class Verdict:
    """The hosts kept out, each with its finding, and what is said once
    where the test itself cannot be believed."""

    kept_out: dict[str, str] = field(default_factory=dict)
    note: str = ""


def judge_all(findings: dict[str, str], tested: list[str], local: str) -> Verdict:
    """Hosts kept out for their connections (``findings``, of the hosts
    ``tested``). Where every host but this machine (``local``, in the
    group or not) failed, what fails is shared: this machine's firewall,
    or one that allows only ssh. None is kept out; the groups show it."""
    others = [h for h in tested if h != local]
    failed = [h for h in others if findings.get(h)]
    if not failed:
        return Verdict()
    if len(failed) == len(others):
        first = findings[failed[0]].split(": ", 1)[1]
        return Verdict(
            note=(
                f"connections between this machine and {'every other host' if len(others) > 1 else failed[0]} "
                f"failed in the pre-flight ({first.split('.')[0]}): this machine's "
                "firewall, or one that allows only ssh? No host is kept out for it; "
                "the groups show what it fails"
            )
        )
    return Verdict(kept_out={h: findings[h] for h in failed})

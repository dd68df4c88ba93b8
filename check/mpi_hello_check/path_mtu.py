"""Whether the path from the launching host to each host carries packets as
large as its MTU: ICMP echoes of a few bytes and of the MTU, with the
don't-fragment flag set, sent to every host at once from one socket. A
host that answers the small ones and never the large has an MTU black
hole on its way (a switch port, a tunnel or a firewall that drops what is
too large for it, and says nothing): TCP's large segments vanish, and a
group over it waits to its limit. Where ICMP does not come back at all, the
size is unknown, never a fault.

The echoes go through an unprivileged ping socket where the system allows
it (net.ipv4.ping_group_range), through a raw socket where the check may
open one, and else through ping -M do, a host at a time, a few at once."""

from __future__ import annotations

import os
import select
import shutil
import socket
import struct
import subprocess
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable

# Linux's socket options, which Python's socket module does not name.
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DO = 2
IP_MTU = 14

ICMP_ECHO_REQUEST, ICMP_ECHO_REPLY = 8, 0
IP_HEADER, ICMP_HEADER = 20, 8
SMALL_PAYLOAD = 32
MARK = b"mpi-hello-echo"

# Each round sends every host an echo of each size, up to TRIES times,
# SPACING seconds apart, until it has answered both, and waits up to WAIT
# seconds after the last for their answers: where every host answers the
# first, the round costs a round trip. A host that answered small and not
# large is asked once more, with MORE_TRIES of each: a host that loses a
# fifth of its packets loses every one of ten large echoes at random once
# in ten million.
TRIES = 3
MORE_TRIES = 7
SPACING = 0.1
WAIT = 1.0
# ping's processes at once, where no socket can be opened.
PINGS_AT_ONCE = 32


@dataclass
class Target:
    """A host, the IPv4 address this machine reaches it at, and the size of
    the large echo: the smaller of its interface's MTU and this machine's
    route to it."""

    host: str
    address: str
    size: int


@dataclass
class Answers:
    """How many echoes of each size a host answered, of how many sent."""

    small: int = 0
    large: int = 0
    small_sent: int = 0
    large_sent: int = 0


@dataclass
class EchoResult:
    """What the echoes found, by host, and how they were sent ("" where no
    way to send them was open: the sizes are unknown)."""

    answers: dict[str, Answers] = field(default_factory=dict)
    way: str = ""


def route_mtu(address: str) -> int:
    """The MTU of this machine's route to ``address`` (0: none, or the
    address is this machine's own, where the echoes prove nothing)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        try:
            udp.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
            udp.connect((address, 9))
            if udp.getsockname()[0] == address:
                return 0
            return int(udp.getsockopt(socket.IPPROTO_IP, IP_MTU))
        except OSError:
            return 0


def targets_of(
    hosts: Iterable[str],
    interface_mtu: Callable[[str, str], int],
    resolve: Callable[[str], str] | None = None,
    route: Callable[[str], int] = route_mtu,
) -> list[Target]:
    """The hosts that echoes can tell something of: reached over a route
    of their own (not this machine), with the MTU that ``interface_mtu``
    gives for the host's address (0: unknown), and room for more than a
    small echo."""

    def first_address(name: str) -> str:
        try:
            return str(socket.getaddrinfo(name, None, socket.AF_INET)[0][4][0])
        except (OSError, IndexError):
            return ""

    resolve = resolve or first_address
    targets = []
    for host in hosts:
        address = resolve(host)
        if not address:
            continue
        mtu = route(address)
        theirs = interface_mtu(host, address)
        size = min(mtu, theirs) if theirs else mtu
        if size > IP_HEADER + ICMP_HEADER + SMALL_PAYLOAD:
            targets.append(Target(host, address, size))
    return targets


def checksum(data: bytes) -> int:
    """The internet checksum of ``data`` (RFC 1071)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_request(ident: int, sequence: int, payload: bytes) -> bytes:
    header = struct.pack("!BBHHH", ICMP_ECHO_REQUEST, 0, 0, ident, sequence)
    total = checksum(header + payload)
    return struct.pack("!BBHHH", ICMP_ECHO_REQUEST, 0, total, ident, sequence) + payload


def payload_of(token: bytes, index: int, large: bool, size: int) -> bytes:
    """The echo's bytes after its header: which host and size it was for,
    padded to the packet's ``size``."""
    head = MARK + token + struct.pack("!IB", index, int(large))
    length = size - IP_HEADER - ICMP_HEADER if large else SMALL_PAYLOAD
    return head + b"\xa5" * max(length - len(head), 0)


def open_socket() -> tuple[socket.socket, str] | None:
    """A socket to send echoes with, and its kind: a ping socket, or a raw
    one; None where the system allows neither."""
    for kind, name in (
        (socket.SOCK_DGRAM, "ping socket"),
        (socket.SOCK_RAW, "raw socket"),
    ):
        try:
            sock = socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP)
        except OSError:
            continue
        sock.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        except OSError:
            pass
        sock.setblocking(False)
        return sock, name
    return None


def answered(answers: Answers) -> bool:
    """Whether a host has answered all it needs to: a small echo, and a
    large one where one was sent."""
    return answers.small > 0 and (answers.large > 0 or answers.large_sent == 0)


def send_echoes(targets: list[Target], answers: dict[str, Answers], tries: int) -> str:
    """Sends each target an echo of each size (small, large) through one
    socket, up to ``tries`` times, SPACING seconds apart, until it has
    answered both; counts the answers; returns its way, or "" where no
    socket opens."""
    opened = open_socket()
    if opened is None:
        return ""
    sock, way = opened
    raw = way == "raw socket"
    token = os.urandom(4)
    ident = os.getpid() & 0xFFFF
    with sock:
        for attempt in range(tries):
            waiting = [
                (index, target)
                for index, target in enumerate(targets)
                if not answered(answers[target.host])
            ]
            if not waiting:
                break
            for index, target in waiting:
                for large in (False, True):
                    payload = payload_of(token, index, large, target.size)
                    packet = echo_request(ident, attempt, payload)
                    try:
                        sock.sendto(packet, (target.address, 0))
                    except OSError:
                        # Too large for this machine's own route, as the
                        # path told it since (EMSGSIZE): no black hole.
                        continue
                    counted = answers[target.host]
                    if large:
                        counted.large_sent += 1
                    else:
                        counted.small_sent += 1
            last = attempt == tries - 1
            wait = WAIT if last else SPACING
            receive(sock, raw, token, targets, answers, time.monotonic() + wait)
    return way


def receive(
    sock: socket.socket,
    raw: bool,
    token: bytes,
    targets: list[Target],
    answers: dict[str, Answers],
    deadline: float,
) -> None:
    """Counts the echoes answered until ``deadline``, or until every target
    has answered all it needs to."""
    while not all(answered(a) for a in answers.values()):
        left = deadline - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return
        while True:
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                return
            if raw:
                data = data[(data[0] & 0x0F) * 4 :] if data else b""
            count_answer(data, token, targets, answers)


def count_answer(
    data: bytes, token: bytes, targets: list[Target], answers: dict[str, Answers]
) -> None:
    """Counts one ICMP message where it is an echo reply of this run's."""
    head = MARK + token
    body = data[ICMP_HEADER:]
    if (
        len(data) < ICMP_HEADER
        or data[0] != ICMP_ECHO_REPLY
        or not body.startswith(head)
    ):
        return
    try:
        index, large = struct.unpack_from("!IB", body, len(head))
    except struct.error:
        return
    if index >= len(targets):
        return
    counted = answers[targets[index].host]
    if large:
        counted.large += 1
    else:
        counted.small += 1


def ping_answers(target: Target, large: bool, count: int) -> subprocess.Popen[bytes]:
    """ping -M do, where no socket opens: ping's own privilege sends."""
    size = target.size - IP_HEADER - ICMP_HEADER if large else SMALL_PAYLOAD
    argv = ["ping", "-n", "-q", "-M", "do", "-c", str(count), "-i", "0.2"]
    argv += ["-W", str(int(WAIT)), "-s", str(size), target.address]
    return subprocess.Popen(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )


def received_of(output: bytes) -> int:
    """How many replies ping's summary counts ("3 packets transmitted, 2
    received")."""
    words = output.decode(errors="replace").replace(",", " ").split()
    for i, word in enumerate(words[1:], 1):
        if word == "received" and words[i - 1].isdigit():
            return int(words[i - 1])
    return 0


def ping_echoes(targets: list[Target], answers: dict[str, Answers], tries: int) -> str:
    """The echoes through ping, PINGS_AT_ONCE at once, ``tries`` of each
    size; "" without ping."""
    if shutil.which("ping") is None:
        return ""
    jobs = [(t, large) for t in targets for large in (False, True)]
    for start in range(0, len(jobs), PINGS_AT_ONCE):
        batch = [
            (t, large, ping_answers(t, large, tries))
            for t, large in jobs[start : start + PINGS_AT_ONCE]
        ]
        for target, large, process in batch:
            output, _ = process.communicate()
            counted = answers[target.host]
            if large:
                counted.large_sent += tries
                counted.large += received_of(output)
            else:
                counted.small_sent += tries
                counted.small += received_of(output)
    return "ping -M do"


def probe_sizes(targets: list[Target]) -> EchoResult:
    """Small and large echoes to every target, TRIES at most; then, to
    those that answered small and no large, MORE_TRIES more, so that a
    chance loss is not taken for a black hole."""
    result = EchoResult({t.host: Answers() for t in targets})
    if not targets:
        return result
    send = send_echoes
    result.way = send(targets, result.answers, TRIES)
    if not result.way:
        send = ping_echoes
        result.way = send(targets, result.answers, TRIES)
    suspects = [t for t in targets if black_hole(result.answers[t.host])]
    if suspects and result.way:
        again = {t.host: Answers() for t in suspects}
        send(suspects, again, MORE_TRIES)
        for host, more in again.items():
            mine = result.answers[host]
            mine.small += more.small
            mine.large += more.large
            mine.small_sent += more.small_sent
            mine.large_sent += more.large_sent
    return result


def black_hole(answers: Answers) -> bool:
    """Small echoes came back and not one large one did."""
    return answers.small > 0 and answers.large_sent > 0 and answers.large == 0


def judge_sizes(targets: list[Target], result: EchoResult) -> dict[str, str]:
    """The finding of each host behind an MTU black hole."""
    findings = {}
    for target in targets:
        answers = result.answers.get(target.host)
        if answers is None or not black_hole(answers):
            continue
        findings[target.host] = (
            f"{target.host}: packets of {target.size} bytes to {target.host} "
            f"({target.address}) are lost while small ones arrive: {answers.small} of "
            f"{answers.small_sent} echoes of {SMALL_PAYLOAD + IP_HEADER + ICMP_HEADER} "
            f"bytes came back, none of {answers.large_sent} of {target.size} bytes that "
            "may not be fragmented (an MTU black hole: a switch port, tunnel or firewall "
            "on the way that drops packets this large, which TCP's large segments are "
            "too). Its ranks are kept out of the groups."
        )
    return findings

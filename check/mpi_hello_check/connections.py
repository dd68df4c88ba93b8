"""The pre-flight's connection test: each host's visit listens on a port of
its own and connects out to this machine's listener; the listener connects
back in. A host that no connection gets into, or none out of, would hold
every launch with it until its limit; it is kept out of the groups before
the first launch, and proven apart.

The MPI launchers need both ways: their daemons connect back to the
launcher, and the launcher's side and the ranks connect into every host."""

from __future__ import annotations

import secrets
import shlex
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from . import tags

# How long each way is given: a healthy connection takes a round trip.
CONNECT_SECONDS = 3
# The visit waits for the check's connection back this much longer than
# the check tries it, so that the check's own attempt decides.
WAIT_BACK_SECONDS = CONNECT_SECONDS + 1
# Names resolved at once, where each may wait on DNS.
RESOLVED_AT_ONCE = 64

# What the visit runs (python3 -c VISIT ADDRESS PORT TOKEN HOST): it
# prints "mpi-hello-connections OUT BACK", each "ok" or why it failed, with
# "-" for a connection back that was not waited for.
VISIT = f"""import socket, sys
address, port, token, host = sys.argv[1:5]
def why(error):
    if isinstance(error, socket.timeout):
        return "timed-out"
    return (error.strerror or str(error)).replace(" ", "-")
listening = socket.socket()
listening.bind(("", 0))
listening.listen(4)
out = back = "-"
try:
    with socket.create_connection((address, int(port)), {CONNECT_SECONDS}) as c:
        c.sendall(f"{{token}} {{host}} {{listening.getsockname()[1]}}\\n".encode())
    out = "ok"
except OSError as error:
    out = why(error)
if out == "ok":
    listening.settimeout({WAIT_BACK_SECONDS})
    try:
        listening.accept()[0].close()
        back = "ok"
    except OSError as error:
        back = why(error)
print("{tags.CONNECTIONS}" + out, back)
"""


def visit_line(address: str, port: int, token: str, host: str) -> str:
    """The shell line of a host's visit that runs the test, or says that
    it could not (no python3 there)."""
    words = " ".join(shlex.quote(w) for w in (VISIT, address, str(port), token, host))
    return f"python3 -c {words} 2>/dev/null || echo '{tags.CONNECTIONS}unknown -'\n"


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


@dataclass
class Listener:
    """This machine's side: it accepts each visit's connection, and
    connects back to the port the visit names. ``met`` holds, for each host
    heard from, how its connection back went ("ok", or why not)."""

    token: str = field(default_factory=lambda: secrets.token_hex(8))
    met: dict[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listening.bind(("", 0))
        self.listening.listen(1024)
        self.listening.settimeout(0.2)
        self.port = int(self.listening.getsockname()[1])
        self.lock = threading.Lock()
        self.open = True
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
                target=self.connect_back, args=(connection, peer[0]), daemon=True
            )
            with self.lock:
                self.handlers.append(handler)
            handler.start()

    def connect_back(self, connection: socket.socket, address: str) -> None:
        """Reads the visit's words, and connects back to its port."""
        with connection:
            connection.settimeout(CONNECT_SECONDS)
            try:
                words = connection.recv(512).decode(errors="replace").split()
            except OSError:
                return
        if len(words) != 3 or words[0] != self.token or not words[2].isdigit():
            return
        host, port = words[1], int(words[2])
        with self.lock:
            self.met[host] = "pending"
        try:
            with socket.create_connection((address, port), CONNECT_SECONDS):
                result = "ok"
        except OSError as error:
            result = why(error)
        with self.lock:
            self.met[host] = result

    def close(self) -> dict[str, str]:
        """Stops listening, once every connection back under way has ended
        (each within its limit); what was met."""
        self.open = False
        self.accepting.join(1.0)
        self.listening.close()
        deadline = time.monotonic() + CONNECT_SECONDS + 1
        with self.lock:
            handlers = list(self.handlers)
        for handler in handlers:
            handler.join(max(0.0, deadline - time.monotonic()))
        with self.lock:
            return dict(self.met)


def said_by_visit(text: str) -> tuple[str, str] | None:
    """What a visit's test said of its two ways, or None where it did not
    run."""
    for line in text.split("\n"):
        if line.startswith(tags.CONNECTIONS):
            words = line[len(tags.CONNECTIONS) :].split()
            if len(words) == 2 and words[0] != "unknown":
                return words[0], words[1]
    return None


def worded(reason: str) -> str:
    """A reason as the visit or the listener gives it, for a sentence."""
    if reason in ("timed-out", "pending", "-"):
        return f"timed out after {CONNECT_SECONDS} s"
    return f"failed ({reason.replace('-', ' ')})"


def judge_host(
    host: str, said: tuple[str, str] | None, met: str | None, here: str, address: str
) -> str:
    """One host's finding, or "" where its connections got through (or
    were not tested): ``said`` is what its visit said, ``met`` how this
    machine's connection back went, ``here`` this machine, at ``address``."""
    if said is None:
        return ""
    out, back = said
    if out != "ok":
        return (
            f"{host}: connections out of {host} fail: one to {here} ({address}), where "
            f"the check runs, {worded(out)}. The launcher's daemons on {host} connect back "
            f"to the launcher this way: a firewall on {host} dropping what it sends, or "
            f"its network down?"
        )
    result = met if met is not None else back
    if result == "ok":
        return ""
    return (
        f"{host}: connections into {host} fail: one from {here}, where the check runs, "
        f"{worded(result)}, while one out of {host} got through. The launcher's side "
        f"and the ranks connect into every host: a firewall on {host} that lets ssh "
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

"""The pre-flight's visits, flat or through a tree. Flat, this machine
enters every host, PREFLIGHT_AT_ONCE at a time. Past TREE_PAST times the
fan-out, it enters up to a fan-out of hosts, the relays; each visits
itself and its share of the others through the check installed there (a
tree again where its share is large), and writes each host's answer back
as a line, as soon as it has it. A host that no relay answered for (the
relay failed, hung or ran out of time) is visited again from here, with
the same limit: a slow relay never hides a host.

Whether flat or a tree, each host's visit runs the same command and
leaves the same files, judged the same way."""

from __future__ import annotations

import base64
import json
import os
import shlex
import signal
import sys
import tempfile
import time
import zlib
from dataclasses import asdict, dataclass, field, replace
from typing import Callable, Generator

from . import tags
from .folders import read_text
from .states import Ended
from .supervise import Engine, Launch, Watch, drive_all, raise_interrupted

# Hosts entered at once by one host, each within --preflight-timeout.
PREFLIGHT_AT_ONCE = 32
# The fan-out of the tree (--fanout), and the size past which, in fan-outs,
# the visits go through it unless --flat: up to 128 hosts, 32 at once take
# four rounds of visits, about what a relay's own start costs.
FANOUT = 32
TREE_PAST = 4
# Seconds a relay is given beyond its visits' own limits, to start and to
# write back, at each level.
RELAY_MARGIN = 5.0


@dataclass
class Visited:
    """How one host's visit ended, wherever it ran: as a launch does."""

    status: int | None
    ended: str
    took: float

    def seconds(self) -> float:
        return self.took

    @classmethod
    def of(cls, launch: Launch) -> "Visited":
        return cls(launch.status, launch.ended, launch.seconds() or 0.0)


@dataclass
class Job:
    """The visits to make: each host's command (``commands``), through the
    agent (``agent``: its words and options), each within ``limit``
    seconds, ``fanout`` at once as relays past TREE_PAST fan-outs (none,
    where ``flat``), the relays running the check in ``support``."""

    hosts: list[str]
    commands: dict[str, str]
    agent: list[str]
    limit: float
    fanout: int = FANOUT
    flat: bool = False
    support: str = ""

    def through_tree(self) -> bool:
        return not self.flat and len(self.hosts) > TREE_PAST * self.fanout

    def levels(self) -> int:
        """The levels of relays below this host."""
        count, levels = len(self.hosts), 0
        while not self.flat and count > TREE_PAST * self.fanout:
            count, levels = -(-count // self.fanout), levels + 1
        return levels

    def relay_limit(self) -> float:
        """The seconds a relay of this job's shares is given: its own
        visits' limit and margin, at each level below it."""
        return (self.limit + RELAY_MARGIN) * max(1, self.levels())

    def encoded(self) -> str:
        text = json.dumps(asdict(self), separators=(",", ":")).encode()
        return base64.b64encode(zlib.compress(text)).decode()

    @classmethod
    def decoded(cls, word: str) -> "Job":
        return cls(**json.loads(zlib.decompress(base64.b64decode(word))))


def shares(hosts: list[str], fanout: int) -> list[list[str]]:
    """The hosts in ``fanout`` shares as even as can be, in their order;
    each share's first host is its relay."""
    count = min(fanout, len(hosts))
    size, more = divmod(len(hosts), count)
    out, at = [], 0
    for i in range(count):
        step = size + (i < more)
        out.append(hosts[at : at + step])
        at += step
    return out


def relay_command(job: Job) -> str:
    """What a relay runs, given its share: the check installed there."""
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); "
        "from mpi_hello_check.relay import main; main(sys.argv[2])"
    )
    return " ".join(shlex.quote(w) for w in ("python3", "-c", code, job.support))


def answer_line(host: str, visited: Visited, stdout: str, stderr: str) -> str:
    """A relay's line for one host it visited."""
    said = {"host": host, **asdict(visited), "stdout": stdout, "stderr": stderr}
    return tags.RELAYED + json.dumps(said, separators=(",", ":"))


def read_answers(text: str, hosts: set[str]) -> dict[str, tuple[Visited, str, str]]:
    """A relay's answers for ``hosts``: each host's visit, and what it
    wrote; a line that is not one (another version's, cut short) is none."""
    found = {}
    for line in text.split("\n"):
        if not line.startswith(tags.RELAYED):
            continue
        try:
            said = json.loads(line[len(tags.RELAYED) :])
            host = said["host"]
            visited = Visited(said["status"], str(said["ended"]), float(said["took"]))
            out, err = str(said["stdout"]), str(said["stderr"])
        except (ValueError, KeyError, TypeError):
            continue
        if host in hosts and isinstance(visited.status, (int, type(None))):
            found[host] = (visited, out, err)
    return found


@dataclass
class Visits:
    """Makes a job's visits on this host, with its engine, each host's
    output in the files ``files`` names (its standard output's and
    error's), telling ``told`` of each as it has it."""

    engine: Engine
    files: Callable[[str], tuple[str, str]]
    told: Callable[[str, Visited], None] = lambda host, visited: None
    env: dict[str, str] = field(default_factory=lambda: dict(os.environ))
    # Relays' files, and when this host's own time runs out (a relay's).
    work: str = ""
    deadline: float = 0.0
    relayed_by: dict[str, str] = field(default_factory=dict)

    def run(self, job: Job) -> dict[str, Visited]:
        """Every host of the job visited; those whose visit did not end
        are left out (a relay that ran out of time)."""
        return self.tree(job) if job.through_tree() else self.flat(job, job.hosts)

    def limit(self, wanted: float) -> float:
        if not self.deadline:
            return wanted
        return max(0.5, min(wanted, self.deadline - time.monotonic()))

    def visit(self, job: Job, host: str) -> Generator[Launch, None, Visited | None]:
        out, err = self.files(host)
        command = job.commands[host]
        # Through the agent, a relay's own host too: as a flat pre-flight
        # enters the host it runs on, in what the agent gives a visit.
        argv = [*job.agent, host, command]
        limit = self.limit(job.limit)
        launch = self.engine.start(
            argv, self.env, out, err, Watch(limit), group_only=True
        )
        yield launch
        # One cut short by this relay's own time says nothing of its host,
        # which is visited again from above.
        if launch.ended == Ended.TIMEOUT and limit < job.limit:
            return
        found = Visited.of(launch)
        self.told(host, found)
        return found

    def flat(self, job: Job, hosts: list[str]) -> dict[str, Visited]:
        ended = drive_all(
            [self.visit(job, h) for h in hosts], self.engine, PREFLIGHT_AT_ONCE
        )
        return {h: v for h, v in zip(hosts, ended) if isinstance(v, Visited)}

    def tree(self, job: Job) -> dict[str, Visited]:
        """The relays, each over its share, side by side; then, from here,
        every host they did not answer for."""
        folder = os.path.join(self.work, "relays")
        os.makedirs(folder, exist_ok=True)
        relays: list[tuple[list[str], Launch]] = []
        for part in shares(job.hosts, job.fanout):
            head = part[0]
            sub = replace(job, hosts=part, commands={h: job.commands[h] for h in part})
            command = f"{relay_command(sub)} {sub.encoded()}"
            launch = self.engine.start(
                [*job.agent, head, command],
                self.env,
                os.path.join(folder, f"{head}.stdout"),
                os.path.join(folder, f"{head}.stderr"),
                Watch(self.limit(sub.relay_limit())),
                group_only=True,
            )
            relays.append((part, launch))
        self.engine.wait([launch for _, launch in relays])
        found: dict[str, Visited] = {}
        again: list[str] = []
        for part, launch in relays:
            answers = read_answers(read_text(launch.stdout_path), set(part))
            for host in part:
                if host not in answers:
                    again.append(host)
                    continue
                visited, out, err = answers[host]
                paths = self.files(host)
                for path, text in zip(paths, (out, err)):
                    with open(path, "w") as file:
                        file.write(text)
                found[host] = visited
                self.relayed_by[host] = part[0]
                self.told(host, visited)
        found.update(self.flat(job, again))
        return found


def main(word: str) -> None:
    """A relay: the visits of its share, each host's answer a line on its
    standard output as it has it; all of it within its own limit, after
    which it ends what it started."""
    began = time.monotonic()
    job = Job.decoded(word)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raise_interrupted)
    engine = Engine()
    with tempfile.TemporaryDirectory(prefix="mpi-hello-relay.") as work:

        def files(host: str) -> tuple[str, str]:
            return (
                os.path.join(work, f"{host}.out"),
                os.path.join(work, f"{host}.err"),
            )

        def told(host: str, visited: Visited) -> None:
            out, err = (read_text(path) for path in files(host))
            print(answer_line(host, visited, out, err), flush=True)

        visits = Visits(
            engine,
            files,
            told,
            work=work,
            deadline=began + job.relay_limit() - 1.0,
        )
        try:
            visits.run(job)
        finally:
            # Its parent gone, or interrupted: nothing is left running.
            engine.end_all()
    sys.stdout.flush()

"""The launches of a check, supervised in one event loop.

Each launch starts from an argument list, never a shell string, with
standard input from /dev/null, in a session of its own. Its output is read
as it comes, in one ``selectors`` loop whose timeout is the nearest
deadline of a heap, and split into lines by a reader that keeps a partial
line for the next read. A launch is ended by TERM, then KILL once a grace
period, kept as a deadline, has passed; what it left (its session, the
agents it started and what those started) is swept even after a normal
exit. Processes are reaped by their own PID.
"""

from __future__ import annotations

import errno
import heapq
import itertools
import os
import selectors
import signal
import subprocess
import time
from dataclasses import dataclass, field
from typing import Callable, Generator, Iterable

from .states import Ended
from .sweep import kill_quietly, sweep

# Seconds a launch that was asked to end (TERM) has before it is killed.
END_GRACE = 5.0
# Seconds a launch that exited may take to close its output, where a
# process it left holds it open, before that process is swept.
CLOSE_GRACE = 1.0


class Interrupted(Exception):
    """SIGINT or SIGTERM reached the check: every launch is ended."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raise_interrupted(signum: int, _frame: object) -> None:
    raise Interrupted(signum)


def exit_status(returncode: int) -> int:
    """A process's end as a shell gives it: 128 + N for signal N."""
    return 128 - returncode if returncode < 0 else returncode


class LineReader:
    """Splits what a stream gives into lines, keeping a partial line for the
    next read, and flushing it at the end. Zero bytes are dropped: Open MPI
    5 ends some of its messages with one."""

    def __init__(self, on_line: Callable[[str], None]) -> None:
        self.partial = b""
        self.on_line = on_line

    def feed(self, data: bytes) -> None:
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            self.on_line(line.replace(b"\0", b"").decode("utf-8", "surrogateescape"))

    def flush(self) -> None:
        if self.partial:
            partial, self.partial = self.partial, b""
            self.on_line(partial.replace(b"\0", b"").decode("utf-8", "surrogateescape"))


@dataclass
class Watch:
    """What to watch in a launch's output, and when to end it.

    ``limit``: seconds from the start, after which it is ended ("timeout").
    ``complete``: asked of the lines so far, once ``dones`` lines with
    ``done_mark`` have come; from when it holds, the launch may go on as
    long as that took, at least ``grace_at_least`` and at most ``grace``
    seconds ("grace"), or, with ``detach``, is let go on by itself while
    the check goes on ("detached").
    ``join_mark``: where set, the launch is ended ``stall`` seconds (or as
    long as the first such line took, where longer) after the first line
    with it, unless ``joins`` such lines have come by then ("stalled").
    ``give_up``: asked of each line of output as it comes; where it says
    true, the launch is ended ("given-up"): its output has shown enough.
    ``join_by``: where set, the launch is ended ("timeout") where no line
    with ``join_mark`` has come by then: a launch whose ranks never start
    costs a group's limit, not its own, which grows with its work.
    ``died``: asked of each line of the launcher's own, and of its ranks',
    as it comes; where it says that the launcher reports a member dead,
    the launch is ended ("died") if it has not ended ``died_grace``
    seconds later: a launcher that lost a member may hang (Open MPI 5.0's
    prterun has), and what it said is its verdict."""

    limit: float
    complete: Callable[[list[str]], bool] | None = None
    grace: float = 0.0
    grace_at_least: float = 1.0
    done_mark: str = ""
    dones: int = 0
    join_mark: str = ""
    joins: int = 0
    stall: float = 0.0
    detach: bool = False
    give_up: Callable[[str], bool] | None = None
    join_by: float = 0.0
    died: Callable[[str], bool] | None = None
    died_grace: float = 0.0


def grace_for(took: float, at_least: float, most: float) -> float:
    """The seconds a launch whose output took ``took`` to be complete may go
    on after that: ``took``, at least ``at_least``, at most ``most``."""
    return min(max(took, at_least), most)


@dataclass
class Launch:
    """One launch: its process, what it wrote, and how it ended.

    ``ended`` is how: self, timeout, grace, stalled, or what the caller
    said in ``end`` (preflight, abandoned, ...); ``released`` is when its
    waiter may go on (at its end, or once detached)."""

    argv: list[str]
    env: dict[str, str]
    stdout_path: str
    stderr_path: str
    watch: Watch
    agents_file: str = ""
    process: subprocess.Popen | None = None
    start: float = 0.0
    finish: float | None = None
    complete_at: float | None = None
    status: int | None = None
    ended: str = ""
    released: bool = False
    detached: bool = False
    stdout_lines: list[str] = field(default_factory=list)
    stderr_lines: list[str] = field(default_factory=list)
    stderr_at_end: int | None = None
    stderr_size: int = 0
    joined: int = 0
    done_lines: int = 0
    first_join: float | None = None
    ending: str = ""
    kill_at: float | None = None
    _stdout_file: object = None
    _stderr_file: object = None
    _readers: dict = field(default_factory=dict)
    _open_streams: int = 0
    _exited: bool = False
    _close_by: float | None = None
    _grew: bool = False
    _give_up: bool = False
    died_at: float | None = None
    has_pidfd: bool = False
    group_only: bool = False

    @property
    def pid(self) -> int:
        assert self.process is not None
        return self.process.pid

    @property
    def running(self) -> bool:
        return self.finish is None

    def seconds(self) -> float | None:
        return None if self.finish is None else self.finish - self.start

    def complete_seconds(self) -> float | None:
        return None if self.complete_at is None else self.complete_at - self.start

    def died_seconds(self) -> float | None:
        return None if self.died_at is None else self.died_at - self.start


Clock = Callable[[], float]


class Engine:
    """The one event loop of a check: every launch that runs, each with its
    deadlines in one heap, its output read as it comes."""

    def __init__(
        self,
        clock: Clock = time.monotonic,
        end_grace: float = END_GRACE,
        close_grace: float = CLOSE_GRACE,
    ) -> None:
        self.clock = clock
        self.end_grace = end_grace
        self.close_grace = close_grace
        self.selector = selectors.DefaultSelector()
        self.timers: list[tuple[float, int, Launch]] = []
        self.order = itertools.count()
        self.launches: list[Launch] = []

    # --- starting

    def start(
        self,
        argv: list[str],
        env: dict[str, str],
        stdout_path: str,
        stderr_path: str,
        watch: Watch,
        agents_file: str = "",
        group_only: bool = False,
    ) -> Launch:
        launch = Launch(argv, env, stdout_path, stderr_path, watch, agents_file)
        launch.group_only = group_only
        if agents_file:
            open(agents_file, "w").close()
            env = {**env, "MPI_HELLO_AGENT_PIDS": agents_file}
        # Unbuffered: a launch that is let go on by itself is judged by
        # what its files hold so far.
        launch._stdout_file = open(stdout_path, "wb", buffering=0)
        launch._stderr_file = open(stderr_path, "wb", buffering=0)
        launch.start = self.clock()
        try:
            launch.process = subprocess.Popen(
                argv,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                start_new_session=True,
            )
        except OSError as error:
            # As a shell says of a command it cannot run.
            launch._stderr_file.write(f"{argv[0]}: {error.strerror}\n".encode())
            launch._stdout_file.close()
            launch._stderr_file.close()
            launch.status = 127 if error.errno == errno.ENOENT else 126
            launch.finish = self.clock()
            launch.ended = Ended.SELF
            launch.released = True
            return launch
        for stream, lines, file, name in (
            (launch.process.stdout, launch.stdout_lines, launch._stdout_file, "out"),
            (launch.process.stderr, launch.stderr_lines, launch._stderr_file, "err"),
        ):
            os.set_blocking(stream.fileno(), False)
            reader = LineReader(self._line_handler(launch, lines, name))
            launch._readers[stream.fileno()] = (stream, reader, file)
            self.selector.register(stream, selectors.EVENT_READ, launch)
            launch._open_streams += 1
        try:
            pidfd = os.pidfd_open(launch.pid)
            launch.has_pidfd = True
            launch._readers[pidfd] = (pidfd, None, None)
            self.selector.register(pidfd, selectors.EVENT_READ, launch)
        except OSError:
            pass
        self.launches.append(launch)
        self._at(launch.start + watch.limit, launch)
        if watch.join_by:
            self._at(launch.start + watch.join_by, launch)
        return launch

    def _line_handler(self, launch: Launch, lines: list[str], name: str):
        watch = launch.watch

        def on_line(line: str) -> None:
            lines.append(line)
            if watch.died is not None and launch.died_at is None and watch.died(line):
                launch.died_at = self.clock()
                self._at(launch.died_at + watch.died_grace, launch)
            if name != "out":
                return
            launch._grew = True
            if watch.join_mark and watch.join_mark in line:
                launch.joined += 1
            if watch.done_mark and watch.done_mark in line:
                launch.done_lines += 1
            # Once a member has died, its partners' missing greetings come
            # of the death: they say nothing of the host's links.
            if (
                watch.give_up is not None
                and launch.died_at is None
                and watch.give_up(line)
            ):
                launch._give_up = True

        return on_line

    def _at(self, when: float, launch: Launch) -> None:
        heapq.heappush(self.timers, (when, next(self.order), launch))

    # --- ending

    def end(self, launch: Launch, how: str, grace: float | None = None) -> None:
        """Asks the launch to end (TERM to the launcher, which ends its
        ranks on every host through the agents it started), and kills all
        of it once its end grace (or ``grace``) has passed."""
        if not launch.running or launch.ending:
            return
        launch.ending = how
        launch.stderr_at_end = launch.stderr_size
        now = self.clock()
        if not launch._exited:
            try:
                os.kill(launch.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        launch.kill_at = now + (self.end_grace if grace is None else grace)
        self._at(launch.kill_at, launch)

    def _kill(self, launch: Launch) -> None:
        if not launch._exited:
            try:
                os.kill(launch.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._sweep(launch)

    def _sweep(self, launch: Launch) -> None:
        if launch.group_only:
            # A visit of one host starts no agents of its own: its process
            # group is all of it.
            kill_quietly(lambda: os.killpg(launch.pid, signal.SIGKILL))
        else:
            sweep(launch.pid, launch.agents_file)

    # --- the loop

    def run_until(self, done: Callable[[], bool]) -> None:
        """Runs the loop until ``done`` holds."""
        while not done():
            self.turn()

    def wait(self, launches: Iterable[Launch]) -> None:
        waiting = list(launches)
        self.run_until(lambda: all(launch.released for launch in waiting))

    def turn(self) -> None:
        """One turn of the loop: what came is read, what is due is done."""
        now = self.clock()
        timeout = None
        if self.timers:
            timeout = max(0.0, self.timers[0][0] - now)
        # The watches that look at whole lines are asked once a read is
        # done; a launch's lines come in bursts, read in one go.
        if any(not launch.has_pidfd for launch in self.launches):
            # Without a pidfd, an exit is seen by looking.
            timeout = 0.01 if timeout is None else min(timeout, 0.01)
        events = self.selector.select(timeout)
        touched = set()
        for key, _ in events:
            launch = key.data
            touched.add(id(launch))
            self._read(launch, key.fd)
        now = self.clock()
        for launch in list(self.launches):
            if id(launch) in touched or not launch._exited:
                self._poll_exit(launch)
            self._look(launch, now)
        while self.timers and self.timers[0][0] <= now:
            _, _, launch = heapq.heappop(self.timers)
            self._look(launch, now)

    def _read(self, launch: Launch, fd: int) -> None:
        stream, reader, file = launch._readers[fd]
        if reader is None:
            # The process's pidfd: it has exited.
            self.selector.unregister(stream)
            os.close(stream)
            del launch._readers[fd]
            self._poll_exit(launch)
            return
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        if data:
            file.write(data)
            if file is launch._stderr_file:
                launch.stderr_size += len(data)
            reader.feed(data)
            return
        reader.flush()
        self.selector.unregister(stream)
        stream.close()
        del launch._readers[fd]
        launch._open_streams -= 1

    def _poll_exit(self, launch: Launch) -> None:
        if launch._exited or launch.process is None:
            return
        try:
            pid, wait_status = os.waitpid(launch.pid, os.WNOHANG)
        except ChildProcessError:
            pid, wait_status = launch.pid, 0
        if pid == 0:
            return
        launch._exited = True
        launch.status = exit_status(os.waitstatus_to_exitcode(wait_status))
        launch.process.returncode = launch.status
        launch._close_by = self.clock() + self.close_grace
        self._at(launch._close_by, launch)

    def _look(self, launch: Launch, now: float) -> None:
        """What a launch's state asks for now: its watch, its end."""
        if not launch.running:
            return
        watch = launch.watch
        if launch._exited:
            if launch._open_streams and now < (launch._close_by or now):
                return
            self._finish(launch, now)
            return
        if launch.kill_at is not None:
            if now >= launch.kill_at:
                self._kill(launch)
            return
        if launch.detached:
            if now >= launch.complete_at + self._grace(launch):
                self.end(launch, Ended.GRACE)
            return
        if now - launch.start >= watch.limit:
            self.end(launch, Ended.TIMEOUT)
            return
        if launch._give_up:
            self.end(launch, Ended.GIVEN_UP)
            return
        if launch.died_at is not None and now - launch.died_at >= watch.died_grace:
            self.end(launch, Ended.DIED)
            return
        if watch.join_by and not launch.joined and now - launch.start >= watch.join_by:
            self.end(launch, Ended.TIMEOUT)
            return
        if watch.complete is None:
            return
        if launch.complete_at is None:
            if (
                launch._grew
                and launch.done_lines >= watch.dones
                and watch.complete(launch.stdout_lines)
            ):
                launch.complete_at = now
                self._at(now + self._grace(launch), launch)
            launch._grew = False
            if launch.joined and launch.first_join is None:
                launch.first_join = now
                watch.stall = max(watch.stall, now - launch.start)
                self._at(now + watch.stall, launch)
            if (
                launch.first_join is not None
                and launch.joined < watch.joins
                and now - launch.first_join >= watch.stall
            ):
                self.end(launch, Ended.STALLED)
                return
        if launch.complete_at is not None:
            if watch.detach:
                launch.detached = True
                launch.released = True
                if self._grace(launch) <= 0:
                    self.end(launch, Ended.GRACE)
                return
            if now - launch.complete_at >= self._grace(launch):
                self.end(launch, Ended.GRACE)

    def _grace(self, launch: Launch) -> float:
        watch = launch.watch
        return grace_for(
            launch.complete_at - launch.start, watch.grace_at_least, watch.grace
        )

    def _finish(self, launch: Launch, now: float) -> None:
        # Whatever it left is swept, also after a normal exit: a proxy that
        # failed may have left its ranks running.
        self._sweep(launch)
        for fd, (stream, reader, file) in list(launch._readers.items()):
            if reader is None:
                self.selector.unregister(stream)
                os.close(stream)
                continue
            try:
                while data := os.read(fd, 65536):
                    file.write(data)
                    reader.feed(data)
            except (BlockingIOError, OSError):
                pass
            reader.flush()
            self.selector.unregister(stream)
            stream.close()
        launch._readers.clear()
        launch._stdout_file.close()
        launch._stderr_file.close()
        launch.finish = now
        launch.ended = launch.ending or Ended.SELF
        launch.released = True
        self.launches.remove(launch)

    # --- whole runs

    def drive(self, task: Generator[Launch, None, object]) -> object:
        """Runs a task that yields the launches it waits for, to its end."""
        return drive_all([task], self, 1)[0]

    def end_all(self) -> None:
        """Ends every launch that runs, and waits for them (interrupted)."""
        for launch in list(self.launches):
            self.end(launch, launch.ending or Ended.INTERRUPTED)
        self.run_until(lambda: not self.launches)


def drive_all(
    tasks: list[Generator[Launch, None, object]],
    engine: Engine,
    at_once: int,
    on_done: Callable[[int, object], None] | None = None,
) -> list[object]:
    """Runs tasks side by side, at most ``at_once`` of them, each a
    generator that yields the launches it waits for; ``on_done`` hears of
    each as it ends, by its place in ``tasks``."""
    results: list[object] = [None] * len(tasks)
    waiting: dict[int, Launch | None] = {}
    pending = list(range(len(tasks)))

    def advance(index: int) -> None:
        try:
            waiting[index] = next(tasks[index])
        except StopIteration as stop:
            results[index] = stop.value
            waiting.pop(index, None)
            if on_done:
                on_done(index, stop.value)

    while pending or waiting:
        while pending and len(waiting) < at_once:
            index = pending.pop(0)
            waiting[index] = None
            advance(index)
        ready = [i for i, launch in waiting.items() if launch and launch.released]
        if not ready:
            if waiting:
                engine.turn()
            continue
        for index in ready:
            advance(index)
    return results

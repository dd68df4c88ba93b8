"""The check's own standard output and error, which may be closed before it
starts (``>&-``), or close under it: a pipe whose reader has gone (``| head
-1``), a terminal that hung up. What cannot be written there is dropped,
quietly, and the run goes on to its end, so that its reports are still
written and nothing it started is left running; the exit then says that a
pipe broke, as 128 + SIGPIPE, the shell's way."""

from __future__ import annotations

import errno
import io
import os
import signal
import sys
from typing import Callable, TextIO


class GuardedStream(io.TextIOBase):
    """A text stream that drops what it cannot write, and remembers why
    (``lost``: the errno, or 0 where the stream was closed from the
    start)."""

    def __init__(self, stream: TextIO, lost: int | None = None) -> None:
        super().__init__()
        self.stream = stream
        self.lost = lost

    def writable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self.stream.fileno()

    @property
    def buffer(self):  # type: ignore[override]
        return self.stream.buffer

    def write(self, text: str) -> int:
        def write_through() -> None:
            self.stream.write(text)
            self.stream.flush()

        self._guarded(write_through)
        return len(text)

    def flush(self) -> None:
        self._guarded(self.stream.flush)

    def _guarded(self, action: Callable[[], object]) -> None:
        if self.lost is None:
            try:
                action()
            except OSError as error:
                self._lose(error.errno or errno.EIO)
            except ValueError:
                # The file object itself was closed under it.
                self.lost = errno.EBADF

    def _lose(self, number: int) -> None:
        """What the stream's buffer still holds goes to /dev/null, so that
        Python's own flush at exit meets no broken pipe."""
        self.lost = number
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, self.stream.fileno())
            os.close(null)
        except (OSError, ValueError):
            pass


def guard_standard_streams() -> tuple[GuardedStream, GuardedStream]:
    """Standard output and error, guarded; a descriptor of 0, 1 or 2 that
    was closed is opened on /dev/null first, so that no pipe of a launch
    takes its number."""
    closed = set()
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
            closed.add(fd)
    guarded = []
    for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
        if isinstance(stream, GuardedStream):
            guarded.append(stream)
            continue
        if stream is None or fd in closed:
            stream = open(fd, "w", encoding="utf-8", closefd=False)
        stream.reconfigure(errors="surrogateescape")  # type: ignore[attr-defined]
        guarded.append(GuardedStream(stream, 0 if fd in closed else None))
    sys.stdout, sys.stderr = guarded
    return guarded[0], guarded[1]


def broken_pipe_status(status: int) -> int:
    """The exit status once the run has ended: 128 + SIGPIPE where standard
    output or error met a pipe with no reader, else ``status``."""
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, GuardedStream) and stream.lost == errno.EPIPE:
            return 128 + signal.SIGPIPE
    return status

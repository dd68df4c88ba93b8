"""The files the user asked the check to write (--json, --junit,
--good-hosts, and the page's folder, --report): each proven writable
before the first launch, and written at the end as editors write: a
regular file replaced whole, through any symlink to it, and anything else
(a device, a FIFO, /dev/stdout) written into."""

from __future__ import annotations

import os
import stat
import sys
import tempfile
from dataclasses import dataclass

from .hosts import InputError
from .records import write_atomically

_TEMPORARY = ".mpi-hello-check."


@dataclass(frozen=True)
class Output:
    """A file to write, and the option that named it."""

    option: str
    path: str


def _target(path: str) -> tuple[str, os.stat_result | None]:
    """Where writing ``path`` lands, and what is there now (None: nothing).
    A symlink is followed, so that it is written through, never replaced;
    /dev/stdout and its kind are kept as they are, as their links lead to
    no path that can be named again (pipe:[N])."""
    try:
        there = os.stat(path)
    except FileNotFoundError:
        return os.path.realpath(path), None
    if stat.S_ISREG(there.st_mode):
        return os.path.realpath(path), there
    return path, there


def prove_file(output: Output) -> None:
    """Raises the InputError that names why ``output`` cannot be written."""
    option, path = output.option, output.path
    try:
        target, there = _target(path)
    except OSError as error:
        raise InputError(f"{option} {path}: {error.strerror}") from None
    if there is not None and stat.S_ISDIR(there.st_mode):
        raise InputError(f"{option} {path} is a folder; give the path of a file")
    if there is not None and not stat.S_ISREG(there.st_mode):
        if not os.access(path, os.W_OK):
            raise InputError(f"{option} {path} cannot be written: permission denied")
        return
    folder = os.path.dirname(target) or "."
    if not os.path.isdir(folder):
        raise InputError(
            f"{option} {path}: the folder {folder} does not exist; make it, or give "
            "another path"
        )
    _prove_folder(
        option, path, folder, there is not None and os.access(target, os.W_OK)
    )


def prove_folder(output: Output) -> None:
    """The page's folder: made now where it is missing, and proven
    writable."""
    option, path = output.option, output.path
    if os.path.exists(path) and not os.path.isdir(path):
        raise InputError(f"{option} {path} is a file; give the path of a folder")
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        raise InputError(f"{option} {path} cannot be made: {error.strerror}") from None
    _prove_folder(option, path, path, False)


def _opens(path: str) -> bool:
    """Whether the file opens for writing, without cutting it short."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_APPEND))
    except OSError:
        return False
    return True


def _prove_folder(option: str, path: str, folder: str, writable_file: bool) -> None:
    """A file can be made in ``folder`` (or the file there, if
    ``writable_file``, written into)."""
    try:
        handle, temporary = tempfile.mkstemp(dir=folder, prefix=_TEMPORARY)
    except OSError as error:
        if writable_file:
            return
        raise InputError(
            f"{option} {path} cannot be written: {folder}: {error.strerror}"
        ) from None
    os.close(handle)
    os.unlink(temporary)


def write_file(path: str, data: str | bytes) -> None:
    """Writes ``data`` to ``path``: into the check's own standard output or
    error where the path is one of them, into a device or a FIFO, and
    otherwise whole, by a temporary file beside the target renamed over it
    (a file that only its folder keeps from that is written into)."""
    target, there = _target(path)
    binary = (
        data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape")
    )
    stream = _own_stream(there)
    if stream is not None:
        stream.flush()
        stream.buffer.write(binary)
        stream.flush()
        return
    if there is not None and not stat.S_ISREG(there.st_mode):
        with open(path, "wb") as file:
            file.write(binary)
        return
    try:
        write_atomically(target, binary, mode=there.st_mode if there else None)
    except PermissionError:
        if there is None:
            raise
        with open(target, "wb") as file:
            file.write(binary)


def _own_stream(there: os.stat_result | None):
    """sys.stdout or sys.stderr where ``there`` is the file it writes to:
    opening it again would cut off what it holds."""
    if there is None:
        return None
    for stream in (sys.stdout, sys.stderr):
        try:
            own = os.fstat(stream.fileno())
        except (OSError, ValueError, AttributeError):
            continue
        if (own.st_dev, own.st_ino) == (there.st_dev, there.st_ino):
            return stream
    return None

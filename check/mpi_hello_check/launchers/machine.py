"""What is read off this machine and the build: the launcher's own words
of what it is, the build's record of it, the program's MPI, the cores
Open MPI counts, whether the check runs as root, and where a rank's output
files lie."""

from __future__ import annotations

import glob
import json
import os
import subprocess

from .base import REGISTRY, Launcher, UnknownLauncher, launcher_for


def is_root() -> bool:
    return os.geteuid() == 0


def physical_cores() -> int:
    """Physical cores, which is what Open MPI counts as slots on a host."""
    cores = set()
    for topology in glob.glob("/sys/devices/system/cpu/cpu[0-9]*/topology"):
        try:
            with open(f"{topology}/core_id") as core:
                with open(f"{topology}/physical_package_id") as package:
                    cores.add((core.read().strip(), package.read().strip()))
        except OSError:
            continue
    return len(cores) or os.cpu_count() or 1


def program_mpi_flavour(program: str) -> str:
    """Which MPI the program is linked with: openmpi, mpich or unknown."""
    try:
        libraries = subprocess.run(
            ["ldd", program],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            errors="replace",
        ).stdout
    except OSError:
        return "unknown"
    if "libmpi.so." in libraries:
        return "openmpi"
    if "libmpich.so." in libraries:
        return "mpich"
    return "unknown"


def rank_file(outdir: str, rank: int, stream: str) -> str:
    """The file that holds what a rank wrote to ``stream`` (stdout or
    stderr) below ``outdir``, in whichever launcher's layout, or /dev/null
    where it wrote nothing.
      ranks/rank.<N>.<stream>: MPICH's pattern, rank-exec's, srun's, and
        the split of tagged output; MPICH writes no file for a rank that
        printed nothing.
      ranks/<job>/rank.<N>/<stream>: Open MPI 4's, N padded to the width of
        the group size (rank.00 from 10 processes on)."""
    flat = os.path.join(outdir, "ranks", f"rank.{rank}.{stream}")
    if os.path.isfile(flat):
        return flat
    for folder in glob.glob(os.path.join(outdir, "ranks", "*", "rank.*")):
        number = folder.rsplit(".", 1)[1]
        path = os.path.join(folder, stream)
        if number.isdigit() and int(number) == rank and os.path.isfile(path):
            return path
    return os.devnull


def identify(mpiexec: list[str]) -> tuple[type[Launcher], str]:
    """Asks the launcher what it is: its class and its version."""
    try:
        done = subprocess.run(
            [*mpiexec, "--version"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        says = done.stdout
    except OSError as error:
        says = str(error)
    for kind in REGISTRY:
        if kind.claims(says):
            version = kind.version_of(says)
            if kind.fits_version(version):
                return kind, version
    raise UnknownLauncher(
        f"error: '{' '.join(mpiexec)}' is neither Open MPI's nor MPICH's launcher; "
        f"it says: {says.strip() or 'nothing'}"
    )


def launcher_from_record(path: str) -> Launcher:
    """The launcher that the build recorded in ``path`` (launcher.json):
    its command and CMake's settings for it, and what it is."""
    with open(path) as file:
        record = json.load(file)
    return launcher_for(
        record["flavour"],
        record["version"],
        record["mpiexec"],
        record.get("numproc_flag"),
        record.get("preflags"),
        record.get("postflags"),
    )

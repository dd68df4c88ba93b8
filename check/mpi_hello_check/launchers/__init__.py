"""Everything that differs between the MPI launchers we support, and
between their releases, written once.

    Open MPI 4 and 5 (``openmpi``), MPICH's hydra (``mpich``), and Slurm's
    srun wrapping either (``srun``).

Callers say what they want (a group over these hosts, its output tagged,
messages on that interface); a launcher's class says it in its own words,
as a ``Command`` with the files it needs, and reads its output back
(``dialect``). The registry (``base``) holds the launchers by
``@register``; ``machine`` reads what the launcher, the build and this
machine say of themselves.

The build and the suite ask these rules through ``ask``.
"""

from . import mpich, openmpi
from .base import (
    MPI_ENVIRONMENT,
    REGISTRY,
    Command,
    Launcher,
    UnknownLauncher,
    launcher_for,
    probe_copies,
)
from .dialect import (
    Member,
    NoWayBack,
    Tags,
    library_warnings,
    members_killed,
    mpi_name,
    no_way_back,
    reports_member_died,
    srun_lists_mpi_plugin,
    srun_mpi_plugin,
)
from .machine import (
    identify,
    is_root,
    launcher_from_record,
    physical_cores,
    program_mpi_flavour,
    rank_file,
)
from .mpich import Hydra
from .openmpi import OpenMPI4, OpenMPI5
from .srun import GroupLauncher, Srun

__all__ = [
    "Command",
    "GroupLauncher",
    "Hydra",
    "Launcher",
    "MPI_ENVIRONMENT",
    "Member",
    "NoWayBack",
    "OpenMPI4",
    "OpenMPI5",
    "REGISTRY",
    "Srun",
    "Tags",
    "UnknownLauncher",
    "identify",
    "is_root",
    "launcher_for",
    "launcher_from_record",
    "library_warnings",
    "members_killed",
    "mpi_name",
    "mpich",
    "no_way_back",
    "openmpi",
    "physical_cores",
    "probe_copies",
    "reports_member_died",
    "program_mpi_flavour",
    "rank_file",
    "srun_lists_mpi_plugin",
    "srun_mpi_plugin",
]

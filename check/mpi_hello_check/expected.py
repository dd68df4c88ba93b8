"""What the program writes, rank by rank, byte for byte, in a group that
works. Every rank writes nothing on standard error."""

COUNT_LINE_START = "There are "
GREETING = "Hello World"
GREETING_LINE = f'\nProcess 1 has received string "{GREETING}" from process 0.\n'


def expected_stdout(nprocs: int, rank: int) -> str:
    """What rank ``rank`` of a group of ``nprocs`` writes on standard output."""
    if rank == 0:
        return f"{COUNT_LINE_START}{nprocs} processes\n"
    if rank == 1:
        return GREETING_LINE
    return ""

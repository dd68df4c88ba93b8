"""The tags that begin the lines the check's own programs write: the pair
probe (probe/pairs.cpp), rank-exec's report of each rank's host, and the
pre-flight's report of each host. The launching side waits for them and
the judging side reads them; both take them from here."""

# rank-exec, before it becomes the rank: "mpi-hello-rank-host HOST".
RANK_HOST = "mpi-hello-rank-host "

# The pair probe, one line a fact (see probe/pairs.cpp), each beginning
# with PAIRS_STEM:
PAIRS_STEM = "mpi-hello-pair"
PAIRS_JOINED = "mpi-hello-pairs-joined "  # RANK SECONDS
PAIR = "mpi-hello-pair "  # FROM TO opened|answered RESULT SECONDS GOT
PAIRS_PASSED = "mpi-hello-pairs-passed "  # RANK SLOTS GREETINGS SUM
PAIRS_SPEED = "mpi-hello-pairs-speed "  # FROM TO RTT BANDWIDTH ...
PAIRS_TCP = "mpi-hello-pairs-tcp "  # RANK RECEIVED SENT RESENT ...
PAIRS_DONE = "mpi-hello-pairs-done "  # RANK SECONDS

# A host's visit in the pre-flight: "mpi-hello-probe NAME HOST ADDRESS ...".
HOST_REPORT = "mpi-hello-probe "
# A relay's answer for a host it visited: "mpi-hello-relayed JSON".
RELAYED = "mpi-hello-relayed "
# Its connection test: "mpi-hello-connections OUT BACK".
CONNECTIONS = "mpi-hello-connections "

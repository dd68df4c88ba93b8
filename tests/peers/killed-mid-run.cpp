// Built into the pair probe, through MPI's profiling interface, to stand in
// for it on a host whose kernel kills its ranks mid-run (the out-of-memory
// killer sends SIGKILL): a rank ends itself so as it sends its first
// greeting, once every rank has joined MPI.

#include <mpi.h>

#include <csignal>

extern "C" int MPI_Isend(const void *buffer, int count, MPI_Datatype type,
                         int dest, int tag, MPI_Comm comm,
                         MPI_Request *request) {
  std::raise(SIGKILL);
  return PMPI_Isend(buffer, count, type, dest, tag, comm, request);
}

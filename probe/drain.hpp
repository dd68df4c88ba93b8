// What a rank does with messages that nobody is waiting for any more: it
// takes them, unread, so that it leaves MPI with none unmatched (MPICH 4.2
// fails MPI_Finalize where one is). Shared by the probe and its test peers.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace pairs {

// Buffers of receives that were given up while the library may still write
// into them: a large message whose first bytes arrived and the rest never
// do cannot be cancelled, nor waited for. They live until the process ends.
inline std::vector<std::unique_ptr<std::vector<char>>> &strandedBuffers() {
  static std::vector<std::unique_ptr<std::vector<char>>> buffers;
  return buffers;
}

// Cancels a receive that has not completed; one that the library has
// matched already, and goes on filling, is let go with its buffer kept.
// Never waits long: the rest of a matched message may never come.
inline void giveUpReceive(MPI_Request &request,
                          std::unique_ptr<std::vector<char>> buffer) {
  MPI_Cancel(&request);
  const double until = MPI_Wtime() + 0.05;
  int done = 0;
  while (!done && MPI_Wtime() < until) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
  }
  if (!done) {
    MPI_Request_free(&request);
    strandedBuffers().push_back(std::move(buffer));
  }
}

// Receives one message that has arrived, if there is one, and drops it;
// returns whether there was. The probe is also what moves a message that
// the network has delivered into MPI's own queue. Only its first bytes
// may have come: it is waited for a moment, and then given up.
inline bool dropOneArrived() {
  int arrived = 0;
  MPI_Status status;
  if (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived,
                 &status) != MPI_SUCCESS ||
      !arrived) {
    return false;
  }
  int bytes = 0;
  MPI_Get_count(&status, MPI_CHAR, &bytes);
  auto unread = std::make_unique<std::vector<char>>(
      static_cast<std::size_t>(bytes > 0 ? bytes : 1));
  MPI_Request request;
  if (MPI_Irecv(unread->data(), bytes, MPI_CHAR, status.MPI_SOURCE,
                status.MPI_TAG, MPI_COMM_WORLD, &request) != MPI_SUCCESS) {
    return false;
  }
  const double until = MPI_Wtime() + 0.2;
  int done = 0;
  while (!done && MPI_Wtime() < until) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
  }
  if (!done) {
    giveUpReceive(request, std::move(unread));
  }
  return true;
}

} // namespace pairs

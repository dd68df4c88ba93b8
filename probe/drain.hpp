// What a rank does with messages that nobody is waiting for any more: it
// takes them, unread, so that it leaves MPI with none unmatched (MPICH 4.2
// fails MPI_Finalize where one is). Shared by the probe and its test peers.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <vector>

namespace pairs {

// Receives one message that has arrived, if there is one, and drops it;
// returns whether there was. The probe is also what moves a message that
// the network has delivered into MPI's own queue.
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
  std::vector<char> unread(static_cast<std::size_t>(bytes > 0 ? bytes : 1));
  MPI_Recv(unread.data(), bytes, MPI_CHAR, status.MPI_SOURCE, status.MPI_TAG,
           MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return true;
}

} // namespace pairs

// Stands in for one rank of mpi-hello-pairs (one rank a host), with a
// fault:
//   mute SECONDS  joins MPI, answers nothing for SECONDS, then leaves;
//   corrupt       keeps to the probe's rounds, but every greeting it sends
//                 has its last digit changed.

#include "drain.hpp"
#include "pair-schedule.hpp"

#include <mpi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Drops every message that has arrived, until none has come for a fifth of
// a second.
void discardPending() {
  double quietSince = MPI_Wtime();
  while (MPI_Wtime() - quietSince < 0.2) {
    if (pairs::dropOneArrived()) {
      quietSince = MPI_Wtime();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void keepRoundsCorrupted(int rank, int hosts) {
  for (int round = 0; round < pairs::roundCount(hosts); ++round) {
    const int partner = pairs::partnerOf(rank, round, hosts);
    if (partner < 0) {
      continue;
    }
    const bool first = pairs::sendsFirst(rank, partner, 0);
    for (int phase = 0; phase < 2; ++phase) {
      const int tag = pairs::tagOf(round, phase);
      if ((phase == 0) == first) {
        pairs::Greeting text = pairs::greetingFor(rank, partner);
        text[10] = static_cast<char>(text[10] ^ 1);
        MPI_Send(text.data(), pairs::greetingSize, MPI_CHAR, partner, tag,
                 MPI_COMM_WORLD);
      } else {
        char buffer[pairs::greetingSize + 1];
        MPI_Recv(buffer, sizeof buffer, MPI_CHAR, partner, tag, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
      }
    }
  }
}

} // namespace

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);
  int size = 0;
  int rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (argc == 3 && std::strcmp(argv[1], "mute") == 0) {
    // Not even the probe's last barrier: the others give up on it.
    std::this_thread::sleep_for(
        std::chrono::duration<double>(std::strtod(argv[2], nullptr)));
    // What the others sent it meanwhile is taken, unread, so that it leaves
    // MPI as a rank that got nothing: MPICH 4.2 fails MPI_Finalize where a
    // message is still unmatched.
    discardPending();
  } else if (argc == 2 && std::strcmp(argv[1], "corrupt") == 0) {
    keepRoundsCorrupted(rank, size);
    // The probe's ranks wait for each other before they leave MPI, in a
    // barrier that a blocking one would not match.
    MPI_Request barrier;
    MPI_Ibarrier(MPI_COMM_WORLD, &barrier);
    MPI_Wait(&barrier, MPI_STATUS_IGNORE);
  } else {
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
  MPI_Finalize();
  return 0;
}

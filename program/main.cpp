// A first check of an MPI installation or a group of hosts: every process
// joins MPI and counts the group, rank 0 reports the count and sends a fixed
// greeting to rank 1, and rank 1 prints what it received.

#include <mpi.h>

#include <cstdio>
#include <iostream>

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);

  // Each line must leave its process in one write: the launcher forwards every
  // write as it comes, and a line written in pieces can be torn apart by
  // another rank's line in the merged output. MPI_Init may have left standard
  // output unbuffered (MPICH does), which writes every insertion on its own, or
  // line-buffered (a launcher's pseudo-terminal), which sends a leading line
  // feed out on its own. Fully buffered, a line waits for its flush. The
  // buffer is our own: given none, the C library would keep the one-byte
  // buffer of an unbuffered stream. It outlives main, for the flush at exit.
  static char outputBuffer[BUFSIZ];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

  int size;
  int rank;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);

  if (rank == 0) {
    std::cout << "There are " << size << " processes\n";
    // std::cout writes through to C's stdout, which rank 1's printf uses too;
    // flushing there sends the whole count line out before the greeting, so
    // it is seen even when the send fails (a group of one).
    std::fflush(stdout);

    // Twelve bytes: the greeting travels with its terminating zero byte.
    char helloStr0[12] = "Hello World";
    MPI_Send(helloStr0, sizeof helloStr0, MPI_CHAR, 1, 0, MPI_COMM_WORLD);
  } else if (rank == 1) {
    // The bytes come from another process and need not end in a zero byte:
    // start from zeros and print at most the buffer, so that exactly what
    // arrived is shown and nothing beyond helloStr1 is read.
    char helloStr1[12] = {};
    MPI_Recv(helloStr1, sizeof helloStr1, MPI_CHAR, 0, 0, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    std::printf("\nProcess 1 has received string \"%.*s\" from process 0.\n",
                static_cast<int>(sizeof helloStr1), helloStr1);
    // Out now, not at exit: a line still buffered would be lost if leaving
    // MPI never returned.
    std::fflush(stdout);
  }

  MPI_Finalize();
  return 0;
}

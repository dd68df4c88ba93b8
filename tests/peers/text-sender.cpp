// Stands in for rank 0 and sends rank 1 the bytes of its one argument, with
// no terminating zero byte, tagged as the greeting is.

#include <mpi.h>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);

  if (argc != 2) {
    std::fprintf(stderr, "usage: text-sender TEXT\n");
    MPI_Abort(MPI_COMM_WORLD, 2); // rank 1 would otherwise wait for ever
  }
  const char *text = argv[1];
  MPI_Send(text, static_cast<int>(std::strlen(text)), MPI_CHAR, 1, 0,
           MPI_COMM_WORLD);

  MPI_Finalize();
  return 0;
}

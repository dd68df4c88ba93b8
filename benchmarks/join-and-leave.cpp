// The least an MPI program can do: join MPI and leave it. The benchmark sets
// the program's own cost against this.

#include <mpi.h>

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);
  MPI_Finalize();
  return 0;
}

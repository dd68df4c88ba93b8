// Reports where each rank runs, as "rank R of N on NAME" with MPI's processor
// name, so that a test can prove how a launcher placed the ranks.

#include <mpi.h>

#include <cstdio>

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);

  int size;
  int rank;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  char name[MPI_MAX_PROCESSOR_NAME];
  int length = 0;
  MPI_Get_processor_name(name, &length);
  std::printf("rank %d of %d on %.*s\n", rank, size, length, name);

  MPI_Finalize();
  return 0;
}

// Joins the group like any member, then kills itself without leaving MPI, so
// that a test can see what the rest of the group and the launcher make of a
// member that dies.

#include <mpi.h>

#include <csignal>

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);
  std::raise(SIGKILL);
  return 1; // not reached
}

// Stands in for rank 1 and reports the first message it is sent exactly as
// it arrived: sender, tag, number of MPI_CHAR elements and every byte, with
// bytes outside printable ASCII written as \xHH. The test compares the report.

#include <mpi.h>

#include <cstdio>
#include <vector>

namespace {

void print_escaped(const std::vector<char> &bytes) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
      std::putchar(byte);
    } else {
      std::printf("\\x%02x", static_cast<unsigned>(byte));
    }
  }
}

} // namespace

int main(int argc, char *argv[]) {
  MPI_Init(&argc, &argv);

  MPI_Status status;
  MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
  int count = 0;
  MPI_Get_count(&status, MPI_CHAR, &count);

  std::vector<char> bytes(static_cast<std::size_t>(count));
  MPI_Recv(bytes.data(), count, MPI_CHAR, status.MPI_SOURCE, status.MPI_TAG,
           MPI_COMM_WORLD, MPI_STATUS_IGNORE);

  std::printf("source %d, tag %d, %d MPI_CHAR: \"", status.MPI_SOURCE,
              status.MPI_TAG, count);
  print_escaped(bytes);
  std::printf("\"\n");

  MPI_Finalize();
  return 0;
}

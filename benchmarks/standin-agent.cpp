// standin-agent: stands in for ssh to hosts that do not exist, for the
// check's cost at a thousand hosts. Called as ssh is (options, a host, a
// command), it takes a fifth of a second, as a visit over a network does,
// and then, where the command is the check's pre-flight visit (it names
// mpi-hello-probe), writes what that host would: the lines of the file
// STANDIN_VISIT, with @HOST@ made the host's name and @N@ a number of its
// own (for its address). A relay of the pre-flight it runs here, on this
// machine, as that host would: the relay enters its share through this
// stand-in. Any other command, such as a launcher's daemon, it cannot run
// there: it says so, as ssh does, and exits 255. One process a visit, as
// ssh is on the machine that the check runs on.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string replaced(std::string text, const std::string &what,
                     const std::string &with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// A number for the host, from its name, so that no two hosts of a file of
// numbered names have the same address.
unsigned numberOf(const std::string &host) {
  unsigned number = 0;
  for (const char c : host) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return number;
}

} // namespace

int main(int argc, char *argv[]) {
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    // ssh's options that take a value.
    i += std::strchr("oiplFJ", argv[i][1]) != nullptr && argv[i][2] == '\0' ? 2
                                                                            : 1;
  }
  if (i >= argc) {
    std::fputs("standin-agent: no host\n", stderr);
    return 255;
  }
  const std::string host = argv[i];
  std::string command;
  for (++i; i < argc; ++i) {
    command += std::string(argv[i]) + " ";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (command.find("mpi_hello_check.relay") != std::string::npos) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    std::perror("standin-agent: /bin/sh");
    return 255;
  }
  const char *visit = std::getenv("STANDIN_VISIT");
  if (command.find("mpi-hello-probe") == std::string::npos || !visit) {
    std::fprintf(stderr, "ssh: connect to host %s port 22: No route to host\n",
                 host.c_str());
    return 255;
  }
  std::ifstream file(visit);
  const std::string lines((std::istreambuf_iterator<char>(file)),
                          std::istreambuf_iterator<char>());
  const unsigned number = numberOf(host);
  std::cout << replaced(replaced(lines, "@HOST@", host), "@N@",
                        std::to_string(number / 250 % 250) + "." +
                            std::to_string(number % 250 + 1));
  return 0;
}

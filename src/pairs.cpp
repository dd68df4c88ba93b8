// mpi-hello-pairs: tests every pair of hosts in one launch. Started with one
// rank on each host (or two, --copies 2, rank r and rank r + H on host r),
// it runs the rounds of pair-schedule.hpp: in each round every host meets
// one other, and the two send each other a 12-byte greeting, one way and
// then the other. Every exchange has a deadline on a clock that all ranks
// keep (see Clock), so that a dead link costs one deadline, never a hang,
// and never makes its hosts late for the next; the receiver checks every
// byte and writes one line as soon as it knows:
//
//   mpi-hello-pair FROM TO opened|answered ok|no-answer|wrong|error SECONDS
//   TEXT
//
// FROM and TO are ranks; "opened" is the first phase, whose sender opens
// the connection between the two processes, "answered" the second, over
// the connection the other side opened; SECONDS is how long the message
// took, or was waited for; TEXT is what arrived, quoted. Before its rounds
// a rank writes "mpi-hello-pairs-joined RANK", so that a rank still in
// MPI_Init is told from one in its rounds; when it has finished every round
// it writes "mpi-hello-pairs-done RANK SECONDS", the seconds since it joined
// MPI.

#include "pair-schedule.hpp"

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char usageText[] =
    "usage: mpiexec ... mpi-hello-pairs [--deadline SECONDS] [--copies 1|2]\n"
    "\n"
    "Started with one rank on each host, sends a greeting both ways between\n"
    "every pair of hosts, in rounds, and writes a line for each direction as\n"
    "soon as it is known.\n"
    "\n"
    "  --deadline SECONDS  how long each exchange may take (default 1)\n"
    "  --copies 1|2        ranks on each host: with 2, rank r and rank r + H\n"
    "                      are on host r, and each direction of each pair is\n"
    "                      tested both by a process that opens the connection\n"
    "                      and by one that answers over it (default 1)\n"
    "  -h, --help          this text\n";

struct Options {
  double deadline = 1.0;
  int copies = 1;
};

enum class Parsed { run, help, wrong };

// Reads the command line, before MPI starts, so that --help and a wrong
// argument need no launcher.
Parsed parseOptions(int argc, char *argv[], Options &options,
                    std::string &error) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      return Parsed::help;
    }
    if (word != "--deadline" && word != "--copies") {
      error = "unknown argument '" + word + "'";
      return Parsed::wrong;
    }
    if (i + 1 >= argc) {
      error = word + " needs a value";
      return Parsed::wrong;
    }
    const char *value = argv[++i];
    char *end = nullptr;
    if (word == "--deadline") {
      options.deadline = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(options.deadline > 0) ||
          options.deadline > 3600) {
        error = "--deadline takes seconds, more than 0 and at most 3600";
        return Parsed::wrong;
      }
    } else {
      const long copies = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || (copies != 1 && copies != 2)) {
        error = "--copies takes 1 or 2";
        return Parsed::wrong;
      }
      options.copies = static_cast<int>(copies);
    }
  }
  return Parsed::run;
}

// Where this rank stands: host r holds rank r of each copy.
struct Layout {
  int rank;
  int hosts;
  int host;
  int copy;
  int rankOf(int host) const { return copy * hosts + host; }
};

// One line, written whole and at once: a launch that is ended later, or
// that hangs in leaving MPI, still has every line written before.
void writeLine(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The bytes as a quoted text, those that are not printable as \xNN.
std::string quoted(const char *bytes, int count) {
  std::string text = "\"";
  for (int i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      text += escaped;
    }
  }
  return text + "\"";
}

std::string errorText(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

// Polls the request until it completes or the deadline (an MPI_Wtime)
// passes; between polls it yields the processor, which other ranks on the
// same host may need. Returns MPI_SUCCESS and sets done, or the error.
int waitUntil(MPI_Request &request, double deadline, bool &done,
              MPI_Status &status) {
  done = false;
  for (;;) {
    int flag = 0;
    const int code = MPI_Test(&request, &flag, &status);
    if (code != MPI_SUCCESS || flag) {
      done = flag != 0;
      return code;
    }
    if (MPI_Wtime() >= deadline) {
      return MPI_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

struct Received {
  std::string result;
  double seconds;
  std::string text;
};

// Receives the greeting of one exchange from rank `from`, by the deadline
// (an MPI_Wtime). A receive that has not matched by then is cancelled; one
// that matched while it was being cancelled came late, and is ignored too.
Received receiveGreeting(int from, int tag, const pairs::Greeting &expected,
                         double deadline) {
  const double start = MPI_Wtime();
  char buffer[pairs::greetingSize + 1] = {};
  MPI_Request request;
  MPI_Status status;
  int code = MPI_Irecv(buffer, sizeof buffer, MPI_CHAR, from, tag,
                       MPI_COMM_WORLD, &request);
  bool done = false;
  if (code == MPI_SUCCESS) {
    code = waitUntil(request, deadline, done, status);
  }
  const double seconds = MPI_Wtime() - start;
  if (code != MPI_SUCCESS) {
    const std::string text = errorText(code);
    return {"error", seconds,
            quoted(text.c_str(), static_cast<int>(text.size()))};
  }
  if (!done) {
    MPI_Cancel(&request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
    return {"no-answer", seconds, "\"\""};
  }
  int count = 0;
  MPI_Get_count(&status, MPI_CHAR, &count);
  const bool right =
      count == pairs::greetingSize &&
      std::memcmp(buffer, expected.data(), pairs::greetingSize) == 0;
  return {right ? "ok" : "wrong", seconds, quoted(buffer, count)};
}

// The rounds keep to one clock: the phases of all ranks are slots of one
// deadline each, counted from when MPI_Init returned, which it does on all
// ranks at about the same time. An exchange may take until the end of its
// slot. A rank that is ahead goes on as soon as its exchange is done; one
// that waited for a dead link is never more than a slot behind, and so its
// partners, who wait until the end of the slot, never take its lateness for
// a dead link of their own.
struct Clock {
  double start;
  double slot;
  double endOf(int round, int phase) const {
    return start + (pairs::tagOf(round, phase) + 1) * slot;
  }
};

// What a rank sends: one greeting a round, each in a buffer of its own that
// lives until the rank leaves MPI, since a send may complete long after its
// phase, and its request.
struct Sending {
  std::vector<pairs::Greeting> texts;
  std::vector<MPI_Request> requests;
};

// One phase of one round: this rank either sends to its partner, without
// waiting (the receiver reports), or receives from it and reports.
void runPhase(const Layout &layout, const Clock &clock, int partnerHost,
              int round, int phase, bool sends, Sending &sending) {
  const int partner = layout.rankOf(partnerHost);
  const int tag = pairs::tagOf(round, phase);
  if (sends) {
    pairs::Greeting &text = sending.texts[static_cast<std::size_t>(round)];
    text = pairs::greetingFor(layout.host, partnerHost);
    MPI_Request request;
    if (MPI_Isend(text.data(), pairs::greetingSize, MPI_CHAR, partner, tag,
                  MPI_COMM_WORLD, &request) == MPI_SUCCESS) {
      sending.requests.push_back(request);
    }
    return;
  }
  const Received got = receiveGreeting(
      partner, tag, pairs::greetingFor(partnerHost, layout.host),
      clock.endOf(round, phase));
  char line[512];
  std::snprintf(line, sizeof line, "mpi-hello-pair %d %d %s %s %.6f %s\n",
                partner, layout.rank, phase == 0 ? "opened" : "answered",
                got.result.c_str(), got.seconds, got.text.c_str());
  writeLine(line);
}

// Lets go of what is left before leaving MPI: sends that did not complete
// get until `until`, and then go on, or not, on their own; messages that
// came too late are drained.
void letGo(std::vector<MPI_Request> &sending, double until) {
  for (MPI_Request &request : sending) {
    bool done = false;
    MPI_Status status;
    if (waitUntil(request, until, done, status) != MPI_SUCCESS || !done) {
      MPI_Request_free(&request);
    }
  }
  for (;;) {
    int waiting = 0;
    MPI_Status status;
    if (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &waiting,
                   &status) != MPI_SUCCESS ||
        !waiting) {
      break;
    }
    char late[pairs::greetingSize + 1];
    MPI_Recv(late, sizeof late, MPI_CHAR, status.MPI_SOURCE, status.MPI_TAG,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
}

void runRounds(const Layout &layout, const Clock &clock) {
  const int rounds = pairs::roundCount(layout.hosts);
  Sending sending;
  sending.texts.resize(static_cast<std::size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    const int partner = pairs::partnerOf(layout.host, round, layout.hosts);
    if (partner < 0) {
      continue; // this host rests this round
    }
    const bool first = pairs::sendsFirst(layout.host, partner, layout.copy);
    runPhase(layout, clock, partner, round, 0, first, sending);
    runPhase(layout, clock, partner, round, 1, !first, sending);
  }
  char line[128];
  std::snprintf(line, sizeof line, "mpi-hello-pairs-done %d %.6f\n",
                layout.rank, MPI_Wtime() - clock.start);
  writeLine(line);
  letGo(sending.requests, clock.endOf(rounds, 0));
}

} // namespace

int main(int argc, char *argv[]) {
  Options options;
  std::string error;
  switch (parseOptions(argc, argv, options, error)) {
  case Parsed::help:
    std::fputs(usageText, stdout);
    return 0;
  case Parsed::wrong:
    std::fprintf(stderr, "mpi-hello-pairs: %s (see --help)\n", error.c_str());
    return 2;
  case Parsed::run:
    break;
  }

  MPI_Init(&argc, &argv);
  const double start = MPI_Wtime();
  // A failed exchange is reported, and the rounds go on.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  // Lines leave whole, as the program's do (see main.cpp).
  static char outputBuffer[BUFSIZ];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

  int size = 0;
  int rank = 0;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int hosts = size / options.copies;
  if (size % options.copies != 0 || hosts < 2) {
    if (rank == 0) {
      std::fprintf(stderr,
                   "mpi-hello-pairs: %d ranks make no pairs of hosts with "
                   "--copies %d; start %d ranks on each of 2 hosts or more\n",
                   size, options.copies, options.copies);
    }
    MPI_Finalize();
    return 2;
  }
  const Layout layout{rank, hosts, rank % hosts, rank / hosts};
  char joined[64];
  std::snprintf(joined, sizeof joined, "mpi-hello-pairs-joined %d\n", rank);
  writeLine(joined);
  runRounds(layout, Clock{start, options.deadline});
  MPI_Finalize();
  return 0;
}

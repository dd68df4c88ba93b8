// mpi-hello-pairs: tests every pair of hosts in one launch. Started with one
// rank on each host (or two, --copies 2, rank r and rank r + H on host r),
// it runs the rounds of pair-schedule.hpp: in each round every host meets
// one other, and the two send each other a 12-byte greeting, one way and
// then the other. Every exchange has a deadline on a clock that all ranks
// keep (see Clock), so that a dead link costs its slot, never a hang, and
// never makes its hosts late for the next; the receiver checks every
// byte and writes one line as soon as it knows:
//
//   mpi-hello-pair FROM TO opened|answered ok|no-answer|wrong|error SECONDS
//   TEXT
//
// With --count-passes, a greeting that arrived right is counted, not
// written: over thousands of hosts a line for each would be more than the
// launcher can carry and the check read. A rank then writes now and then,
// and once its rounds are done,
//
//   mpi-hello-pairs-passed RANK SLOTS GREETINGS SUM
//
// of the first SLOTS slots of its schedule, GREETINGS arrived right (every
// other greeting of them has its line, written before), from partners whose
// host indices, each plus one, add up to SUM: the reader, which knows the
// schedule, tells from them which greetings passed, and that its copy of
// the schedule is this one.
//
// FROM and TO are ranks; "opened" is the first phase, whose sender opens
// the connection between the two processes, "answered" the second, over
// the connection the other side opened; SECONDS is how long the message
// took, or was waited for; TEXT is what arrived, quoted. Before its rounds
// a rank writes "mpi-hello-pairs-joined RANK SECONDS", the seconds that
// MPI_Init took, so that a rank still in MPI_Init is told from one in its
// rounds; with --measure, each pair also measures its link and sends a
// large message over it (see measureTo), in every round, or in those that
// --measure-in spreads over the rounds. When it has finished every round,
// the first copy on each host writes what TCP did there meanwhile (see
// tcp-counters.hpp),
//
//   mpi-hello-pairs-tcp RANK RECEIVED SENT RESENT OUT_OF_ORDER NEEDLESS [FLAPS]
//
// in segments (NEEDLESS of those RESENT had arrived; FLAPS, where sysfs shows
// it, how often its interfaces lost or got back their carrier), and every
// rank "mpi-hello-pairs-done RANK SECONDS", the seconds since it joined MPI.
//
// The check reads these lines by their tags, which it keeps in one place,
// check/mpi_hello_check/tags.py: a tag changed here changes there too.

#include "drain.hpp"
#include "pair-schedule.hpp"
#include "tcp-counters.hpp"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char usageText[] =
    "usage: mpiexec ... mpi-hello-pairs [--deadline SECONDS] [--copies 1|2]\n"
    "                                   [--measure SECONDS] [--measure-in N]\n"
    "                                   [--count-passes]\n"
    "                                   [--quick | --rounds LIST]\n"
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
    "  --measure SECONDS   after its greetings, each pair measures the round\n"
    "                      trip and the bandwidth of each direction for about\n"
    "                      this long, then sends a message of 1 MiB each way\n"
    "                      (in 16 of the rounds at most, spread over them;\n"
    "                      default 0: not at all)\n"
    "  --measure-in N      measure in N of the rounds at most, spread over "
    "them\n"
    "                      (default: in every round)\n"
    "  --quick             one round only: each host of the first half meets\n"
    "                      the one as far into the second half (with an odd\n"
    "                      number, the last host meets the first, too)\n"
    "  --rounds LIST       only these rounds of the whole schedule, by their\n"
    "                      numbers from 0, such as 0-4,9: the pairs that a\n"
    "                      time budget leaves room for\n"
    "  --count-passes      greetings that arrive right are counted, and the\n"
    "                      counts written now and then, not a line each\n"
    "  -h, --help          this text\n";

struct Options {
  double deadline = 1.0;
  int copies = 1;
  double measure = 0.0;
  // The rounds that measure, at most (0: every round).
  int measureIn = 0;
  bool quick = false;
  bool countPasses = false;
  // The rounds of the whole schedule to run (empty: all of them).
  std::vector<int> rounds;
};

// Reads a list of round numbers and ranges, "0-4,9", into `rounds`.
bool parseRounds(const char *text, std::vector<int> &rounds) {
  const char *at = text;
  while (*at != '\0') {
    char *end = nullptr;
    const long first = std::strtol(at, &end, 10);
    long last = first;
    if (end == at || first < 0) {
      return false;
    }
    if (*end == '-') {
      at = end + 1;
      last = std::strtol(at, &end, 10);
      if (end == at || last < first) {
        return false;
      }
    }
    if (last >= 100000) {
      return false;
    }
    for (long round = first; round <= last; ++round) {
      rounds.push_back(static_cast<int>(round));
    }
    if (*end == ',') {
      ++end;
    } else if (*end != '\0') {
      return false;
    }
    at = end;
  }
  std::sort(rounds.begin(), rounds.end());
  rounds.erase(std::unique(rounds.begin(), rounds.end()), rounds.end());
  return !rounds.empty();
}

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
    if (word == "--quick") {
      options.quick = true;
      continue;
    }
    if (word == "--count-passes") {
      options.countPasses = true;
      continue;
    }
    if (word != "--deadline" && word != "--copies" && word != "--measure" &&
        word != "--measure-in" && word != "--rounds") {
      error = "unknown argument '" + word + "'";
      return Parsed::wrong;
    }
    if (i + 1 >= argc) {
      error = word + " needs a value";
      return Parsed::wrong;
    }
    const char *value = argv[++i];
    char *end = nullptr;
    if (word == "--rounds") {
      if (!parseRounds(value, options.rounds)) {
        error = "--rounds takes round numbers and ranges, such as 0-4,9";
        return Parsed::wrong;
      }
    } else if (word == "--deadline") {
      options.deadline = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(options.deadline > 0) ||
          options.deadline > 3600) {
        error = "--deadline takes seconds, more than 0 and at most 3600";
        return Parsed::wrong;
      }
    } else if (word == "--measure-in") {
      const long rounds = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || rounds < 1 || rounds >= 100000) {
        error = "--measure-in takes a number of rounds, from 1 to 99999";
        return Parsed::wrong;
      }
      options.measureIn = static_cast<int>(rounds);
    } else if (word == "--measure") {
      options.measure = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(options.measure >= 0) ||
          options.measure > 10) {
        error = "--measure takes seconds, from 0 to 10";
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
  bool quick;
  bool countPasses;
  int measureIn;
  // The rounds of the whole schedule that it runs, by their numbers there
  // (empty: all): the i-th of them takes the i-th slot of the clock.
  std::vector<int> chosen;
  int rankOf(int host) const { return copy * hosts + host; }
  int rounds() const {
    if (quick) {
      return pairs::quickRoundCount(hosts);
    }
    return chosen.empty() ? pairs::roundCount(hosts)
                          : static_cast<int>(chosen.size());
  }
  int partnerIn(int round) const {
    if (quick) {
      return pairs::quickPartnerOf(host, round, hosts);
    }
    const int scheduled =
        chosen.empty() ? round : chosen[static_cast<std::size_t>(round)];
    return pairs::partnerOf(host, scheduled, hosts);
  }
  // One round in this many measures (--measure-in), from the first.
  int measureEvery() const {
    return measureIn > 0 ? (rounds() + measureIn - 1) / measureIn : 1;
  }
  bool measuresIn(int round) const { return round % measureEvery() == 0; }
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
// same host may need, at first for 20 microseconds, then twice as long each
// time up to `longest`: a rank that waits long costs its host little, while
// a measurement, which waits at most 20 microseconds, times closely.
// Returns MPI_SUCCESS and sets done, or the error.
int waitUntil(
    MPI_Request &request, double deadline, bool &done, MPI_Status &status,
    std::chrono::microseconds longest = std::chrono::microseconds(1000)) {
  done = false;
  std::chrono::microseconds pause(20);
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
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, longest);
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

// The rounds keep to one clock, counted from when MPI_Init returned, which
// it does on all ranks at about the same time. Each round is a slot of one
// deadline and a quarter: the first phase's greeting may take until one
// deadline into it, and the second's, which its sender sends as soon as it
// has the first (or when the first phase ends, without it), until the end
// of the slot. The second greeting mostly goes over the connection that the
// first opened; where the first did not arrive, the link has already
// failed. A rank that is ahead goes on as soon as its exchanges are done;
// one that waited for a dead link starts the next round when its slot does,
// and so its partners, who wait from then on, never take its lateness for a
// dead link of their own. A host that no greeting reaches costs a slot a
// round, not two deadlines.
struct Clock {
  double start;
  double deadline;
  double slot() const { return deadline * 1.25; }
  double endOf(int round, int phase) const {
    return start + round * slot() + (phase == 0 ? deadline : slot());
  }
};

// What a rank sends: one greeting a round, each in a buffer of its own that
// lives until the rank leaves MPI, since a send may complete long after its
// phase, and its request.
struct Sending {
  std::vector<pairs::Greeting> texts;
  std::vector<MPI_Request> requests;
};

// The greetings that arrived right, where they are counted
// (--count-passes), and when the counts were last written.
struct Passes {
  long long greetings = 0;
  long long partnerSum = 0;
  double written = 0.0;
};

// Counts written at most this often, and once the rounds are done: a probe
// that is ended in its rounds loses what passed since.
constexpr double passesEvery = 0.25;

void writePasses(const Layout &layout, int slots, Passes &passes) {
  char line[128];
  std::snprintf(line, sizeof line, "mpi-hello-pairs-passed %d %d %lld %lld\n",
                layout.rank, slots, passes.greetings, passes.partnerSum);
  writeLine(line);
  passes.written = MPI_Wtime();
}

// One phase of one round: this rank either sends to its partner, without
// waiting (the receiver reports), or receives from it and reports, or
// counts it (--count-passes). Returns whether what it received was the
// right greeting (true where it sent).
bool runPhase(const Layout &layout, const Clock &clock, int partnerHost,
              int round, int phase, bool sends, Sending &sending,
              Passes &passes) {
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
    return true;
  }
  const Received got = receiveGreeting(
      partner, tag, pairs::greetingFor(partnerHost, layout.host),
      clock.endOf(round, phase));
  if (got.result == "ok" && layout.countPasses) {
    passes.greetings += 1;
    passes.partnerSum += partnerHost + 1;
    return true;
  }
  char line[512];
  std::snprintf(line, sizeof line, "mpi-hello-pair %d %d %s %s %.6f %s\n",
                partner, layout.rank, phase == 0 ? "opened" : "answered",
                got.result.c_str(), got.seconds, got.text.c_str());
  writeLine(line);
  return got.result == "ok";
}

// --- the speed of a link, and its large messages
//
// A pair whose greetings both arrived measures its link, each side in turn:
// the one that measures sends, and its partner answers with a small reply.
// First small messages, one at a time, for the round trip; then bursts of
// larger ones, sent back to back and answered once a burst, for the
// bandwidth, until the measurement's time or its bytes are spent; then one
// large message, far larger than a network packet, whose every byte the
// partner checks; then a last message that ends the partner's answering. A
// burst keeps the link busy, where one message at a time would measure its
// round trip again, and its answer waits for a processor once, not once a
// message. Every wait has a deadline, so that a link at a thousandth of the
// others' speed costs about the time of the measurement, and a partner that
// does not take part costs one deadline. The side that measured writes
//
//   mpi-hello-pairs-speed FROM TO RTT BANDWIDTH PINGS BURSTS CHUNK LARGE GOT
//                         PINGS_LOST
//
// FROM and TO are ranks; RTT is the round trip in seconds, and BANDWIDTH
// the bytes a second of a burst, counted with its reply (a burst whose reply
// never came counts as long as it was waited for), each the lower quartile
// of what was measured: a quarter of the pings, or of the bursts, were as
// fast or faster. PINGS and BURSTS are how many of each were answered; a
// link whose pings are answered and whose first burst, of messages of CHUNK
// bytes, never is within replyWaitAtMost carries small messages and loses
// larger ones. GOT is what became of the message of LARGE bytes: "ok",
// "wrong" (its bytes were not the ones sent), "lost" (no answer within
// replyWaitAtMost), "untested": no burst was answered, or the bursts'
// bandwidth would not carry it within a quarter of that wait, or "unsent":
// this round's links are sent none (see sendsLargeIn). PINGS_LOST
// is 1 where a ping went unanswered within its wait (and then within
// replyWaitAtMost, or nothing larger was sent): a link that loses its
// smallest messages loses packets, whatever their size, as one with an MTU
// too small never does, and what else it lost says nothing of the MTU. Where
// ranks share a host's processors, one that is not running when its partner's
// messages come holds up a few in a row: its link is slow where three
// quarters of its messages are, as a link that is slow is in all of them.
//
// A pair whose link loses large messages both ways costs about twice
// replyWaitAtMost and a little, which fits in the slot of its round (see
// Clock) and so makes neither side late for the next. One that loses
// packets costs what TCP takes to send them again, a fifth of a second or
// so each time, and a turn at most one replyWaitAtMost more.

constexpr std::chrono::microseconds closely(20);
constexpr int pingBytes = 8;
constexpr int chunkBytes = 16 * 1024;
constexpr int chunksABurst = 2;
constexpr int largeBytes = 1024 * 1024;
constexpr int pingsAtMost = 8;
constexpr int burstsAtMost = 6;
constexpr double replyWaitAtMost = 0.4;
// Over many hosts, each host sends its large message in at most this many
// of the rounds that measure, spread over them, and so over as many of its
// links each way: at hundreds of hosts, a megabyte over every link would take
// most of the probe's time. An MTU that differs, a host's or its switch port's,
// loses large messages on every link of its host, and this many of them
// name it as surely as all do; a fault of a single link between two hosts
// whose other links carry them is found only where that link is among
// those sent one.
constexpr int largeRoundsAtMost = 16;

// Whether this round's links are sent a large message: it is the n-th of
// the rounds that measure, and one in every so many of those.
bool sendsLargeIn(const Layout &layout, int round) {
  const int measureEvery = layout.measureEvery();
  const int measuring = (layout.rounds() + measureEvery - 1) / measureEvery;
  const int every = (measuring + largeRoundsAtMost - 1) / largeRoundsAtMost;
  return (round / measureEvery) % every == 0;
}

// The messages sent, never written to once made, so that several sends may
// read them at once.
const std::vector<char> &chunkMessage() {
  static const std::vector<char> message(chunkBytes, 'x');
  return message;
}
// The last chunk of a burst, the one that is answered.
const std::vector<char> &burstEndMessage() {
  static const std::vector<char> message = [] {
    std::vector<char> bytes(chunkBytes, 'x');
    bytes[0] = 'b';
    return bytes;
  }();
  return message;
}
const char pingMessage[pingBytes] = {'p'};
const char lastMessage[pingBytes] = {'!'};
const char replyMessage[pingBytes] = {'r'};
const char wrongReplyMessage[pingBytes] = {'w'};
constexpr char largeMark = 'L';

// The large message that host sends: largeMark, then bytes that change with
// their place and with the sender, so that a piece lost, repeated or taken from
// another message shows.
std::vector<char> largeMessageOf(int host) {
  std::vector<char> bytes(largeBytes);
  unsigned value = 2166136261u ^ static_cast<unsigned>(host);
  for (char &byte : bytes) {
    value = value * 16777619u + 12345u;
    byte = static_cast<char>(value >> 24);
  }
  bytes[0] = largeMark;
  return bytes;
}
// This rank's own, made once: a rank stays on its host, and every send of
// it reads the same bytes.
const std::vector<char> &ownLargeMessage(int host) {
  static const std::vector<char> message = largeMessageOf(host);
  return message;
}

// The tags of the measurement of a round, beyond those of the greetings:
// one for each side's turn.
int measureTag(int round, int hosts, bool openersTurn) {
  return pairs::tagOf(pairs::roundCount(hosts), 0) + 2 * round +
         (openersTurn ? 0 : 1);
}

// The value that a quarter of the values, once sorted, come before.
double lowerQuartile(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 4];
}

// Sends `count` messages back to back, all but the last `message` and the
// last `last`, and waits for the reply to the last until `wait` has passed.
// Sets `seconds` to the time until the reply, or to the time waited, and
// `reply` to its first byte; returns whether the reply came.
bool timeUntilReply(int partner, int tag, const char *message, const char *last,
                    int bytes, int count, double wait, double &seconds,
                    Sending &sending, char *reply = nullptr) {
  const double start = MPI_Wtime();
  for (int sent = 0; sent < count; ++sent) {
    MPI_Request request;
    if (MPI_Isend(sent + 1 < count ? message : last, bytes, MPI_CHAR, partner,
                  tag, MPI_COMM_WORLD, &request) != MPI_SUCCESS) {
      seconds = 0.0;
      return false;
    }
    sending.requests.push_back(request);
  }
  char answer[pingBytes] = {};
  MPI_Request request;
  MPI_Status status;
  bool done = false;
  if (MPI_Irecv(answer, sizeof answer, MPI_CHAR, partner, tag, MPI_COMM_WORLD,
                &request) == MPI_SUCCESS &&
      waitUntil(request, start + wait, done, status, closely) == MPI_SUCCESS &&
      !done) {
    MPI_Cancel(&request);
    MPI_Wait(&request, MPI_STATUS_IGNORE);
  }
  seconds = MPI_Wtime() - start;
  if (reply != nullptr) {
    *reply = answer[0];
  }
  return done;
}

// Sends this host's large message, where this round's links are sent one
// and the bursts show that the link carries larger messages, fast enough
// for it, and says what became of it. A link that stopped answering in a
// round without large messages was never to be sent one: it is "unsent".
const char *sendLarge(const Layout &layout, int partner, int tag, int round,
                      bool answering, int answeredBursts, double burstSeconds,
                      Sending &sending) {
  if (!sendsLargeIn(layout, round)) {
    return "unsent";
  }
  if (!answering) {
    return "untested";
  }
  const double bandwidth =
      burstSeconds > 0 ? chunksABurst * chunkBytes / burstSeconds : 0.0;
  if (answeredBursts == 0 ||
      bandwidth * replyWaitAtMost / 4 < static_cast<double>(largeBytes)) {
    return "untested";
  }
  const char *message = ownLargeMessage(layout.host).data();
  double seconds = 0.0;
  char reply = 0;
  if (!timeUntilReply(partner, tag, message, message, largeBytes, 1,
                      replyWaitAtMost, seconds, sending, &reply)) {
    return "lost";
  }
  return reply == replyMessage[0] ? "ok" : "wrong";
}

// This rank's turn: measures the link to `partner` for about `budget`
// seconds, each reply waited for at most four times that (a late ping's,
// the first burst's and the large message's, replyWaitAtMost), and writes
// its line. Returns whether the partner answered at all.
bool measureTo(const Layout &layout, int partner, int tag, int round,
               double budget, Sending &sending) {
  const double start = MPI_Wtime();
  const double wait = 4 * budget;
  std::vector<double> pings;
  std::vector<double> bursts;
  int answeredPings = 0;
  int answeredBursts = 0;
  bool answering = true;
  // A ping answered late, or never, lost a message of a few bytes: packets
  // are lost, whatever their size. No burst is sent after one never
  // answered.
  bool pingLate = false;
  while (answering && answeredPings < pingsAtMost &&
         (pings.empty() || MPI_Wtime() - start < budget / 2)) {
    // A ping whose packet was lost is answered once TCP has sent it again,
    // a fifth of a second or so later: it is waited for as long as a burst
    // is, and the measurement goes on, so that a link that loses packets
    // still carries its bursts and its large message, whose gaps TCP
    // counts (see tcp-counters.hpp). The time it took ends the pings.
    double seconds = 0.0;
    answering =
        timeUntilReply(partner, tag, pingMessage, pingMessage, pingBytes, 1,
                       std::max(wait, replyWaitAtMost), seconds, sending);
    pings.push_back(seconds);
    answeredPings += answering ? 1 : 0;
    pingLate = pingLate || !answering || seconds > wait;
  }
  while (answering && answeredBursts < burstsAtMost &&
         (bursts.empty() || MPI_Wtime() - start < budget)) {
    double seconds = 0.0;
    answering = timeUntilReply(
        partner, tag, chunkMessage().data(), burstEndMessage().data(),
        chunkBytes, chunksABurst, bursts.empty() ? replyWaitAtMost : wait,
        seconds, sending);
    bursts.push_back(seconds);
    answeredBursts += answering ? 1 : 0;
  }
  const double burstSeconds = lowerQuartile(bursts);
  const char *large = sendLarge(layout, partner, tag, round, answering,
                                answeredBursts, burstSeconds, sending);
  MPI_Request last;
  if (MPI_Isend(lastMessage, pingBytes, MPI_CHAR, partner, tag, MPI_COMM_WORLD,
                &last) == MPI_SUCCESS) {
    sending.requests.push_back(last);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "mpi-hello-pairs-speed %d %d %.6f %.0f %d %d %d %d %s %d\n",
                layout.rank, partner, lowerQuartile(pings),
                burstSeconds > 0 ? chunksABurst * chunkBytes / burstSeconds
                                 : 0.0,
                answeredPings, answeredBursts, chunkBytes, largeBytes, large,
                pingLate ? 1 : 0);
  writeLine(line);
  return answeredPings > 0;
}

// The reply to what arrived: a large message is checked byte by byte.
const char *replyTo(const std::vector<char> &buffer, int bytes,
                    int partnerHost) {
  if (buffer[0] != largeMark) {
    return replyMessage;
  }
  const std::vector<char> expected = largeMessageOf(partnerHost);
  const bool right =
      bytes == largeBytes &&
      std::equal(expected.begin(), expected.end(), buffer.begin());
  return right ? replyMessage : wrongReplyMessage;
}

// The partner's turn: answers each of its pings, bursts and its large
// message until its last message, until nothing has come for longer than
// the partner waits for any reply, or until its turn should long have
// ended: a turn takes its budget and at most one wait past it, three of
// replyWaitAtMost (a late ping, the first burst and the large message; see
// measureTo), and may begin up to a wait after this one.
// Returns whether the partner sent anything.
bool answerFrom(int partner, int partnerHost, int tag, double budget,
                Sending &sending) {
  const double wait = 4 * budget;
  const double quietAtMost = std::max(wait, replyWaitAtMost) + 0.1;
  const double deadline =
      MPI_Wtime() + budget + 2 * wait + 3 * replyWaitAtMost + 0.1;
  auto buffer = std::make_unique<std::vector<char>>(largeBytes);
  bool heard = false;
  double lastHeard = MPI_Wtime();
  for (;;) {
    MPI_Request request;
    MPI_Status status;
    bool done = false;
    if (MPI_Irecv(buffer->data(), largeBytes, MPI_CHAR, partner, tag,
                  MPI_COMM_WORLD, &request) != MPI_SUCCESS) {
      return heard;
    }
    if (waitUntil(request, std::min(deadline, lastHeard + quietAtMost), done,
                  status, closely) != MPI_SUCCESS ||
        !done) {
      if (!done) {
        pairs::giveUpReceive(request, std::move(buffer));
      }
      return heard;
    }
    heard = true;
    lastHeard = MPI_Wtime();
    if ((*buffer)[0] == lastMessage[0]) {
      return true;
    }
    if ((*buffer)[0] == chunkMessage()[0]) {
      continue; // within a burst: its last chunk is answered
    }
    int bytes = 0;
    MPI_Get_count(&status, MPI_CHAR, &bytes);
    MPI_Request reply;
    if (MPI_Isend(replyTo(*buffer, bytes, partnerHost), pingBytes, MPI_CHAR,
                  partner, tag, MPI_COMM_WORLD, &reply) == MPI_SUCCESS) {
      sending.requests.push_back(reply);
    }
  }
}

// Both turns of a pair, the opener's first. Each side takes part only where
// it received the greeting of the other: a side that does not costs its
// partner one wait, after which the partner does not take its own turn
// either.
void measureLink(const Layout &layout, int partnerHost, int round, bool opener,
                 bool heard, double budget, Sending &sending) {
  if (!heard) {
    return;
  }
  const int partner = layout.rankOf(partnerHost);
  const int openersTag = measureTag(round, layout.hosts, true);
  const int answerersTag = measureTag(round, layout.hosts, false);
  if (opener) {
    if (measureTo(layout, partner, openersTag, round, budget, sending)) {
      answerFrom(partner, partnerHost, answerersTag, budget, sending);
    }
  } else if (answerFrom(partner, partnerHost, openersTag, budget, sending)) {
    measureTo(layout, partner, answerersTag, round, budget, sending);
  }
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
  while (pairs::dropOneArrived()) {
  }
}

// Waits, with long pauses between looks, until every rank has finished its
// rounds, or until `until`. A rank that is done early would otherwise wait
// in leaving MPI, where the MPI library looks often, and take processors
// from the ranks that still measure, where they share a host's. A rank that
// is gone costs this wait, never a hang.
void waitForTheOthers(double until) {
  MPI_Request request;
  if (MPI_Ibarrier(MPI_COMM_WORLD, &request) != MPI_SUCCESS) {
    return;
  }
  bool done = false;
  MPI_Status status;
  if (waitUntil(request, until, done, status, std::chrono::milliseconds(5)) !=
          MPI_SUCCESS ||
      !done) {
    MPI_Request_free(&request);
  }
}

// What TCP did on this host since `before`, and how often its links' carrier
// changed since the process started (a link down while MPI_Init waited is
// a flap too), written by its first copy only: the others share its
// counters.
void writeTcpLine(const Layout &layout, const pairs::TcpCounters &before,
                  const pairs::TcpCounters &atStart) {
  const pairs::TcpCounters now = pairs::readTcpCounters();
  pairs::TcpCounters grown = pairs::grownSince(before, now);
  const pairs::TcpCounters sinceStart = pairs::grownSince(atStart, now);
  grown.carrierKnown = sinceStart.carrierKnown;
  grown.carrierChanges = sinceStart.carrierChanges;
  if (layout.copy != 0 || !grown.known) {
    return;
  }
  char counts[160];
  std::snprintf(counts, sizeof counts,
                "mpi-hello-pairs-tcp %d %lld %lld %lld %lld %lld", layout.rank,
                grown.received, grown.sent, grown.resent, grown.outOfOrder,
                grown.needless);
  std::string line = counts;
  if (grown.carrierKnown) {
    line += " " + std::to_string(grown.carrierChanges);
  }
  writeLine(line + "\n");
}

// Measured only between the ranks of the first copy: one measurement for
// each direction of each pair.
void runRounds(const Layout &layout, const Clock &clock, double measure,
               const pairs::TcpCounters &atStart) {
  const pairs::TcpCounters before = pairs::readTcpCounters();
  const int rounds = layout.rounds();
  Sending sending;
  sending.texts.resize(static_cast<std::size_t>(rounds));
  Passes passes;
  passes.written = MPI_Wtime();
  for (int round = 0; round < rounds; ++round) {
    const int partner = layout.partnerIn(round);
    if (partner < 0) {
      continue; // this host rests this round
    }
    const bool first = pairs::sendsFirst(layout.host, partner, layout.copy);
    const bool heardFirst =
        runPhase(layout, clock, partner, round, 0, first, sending, passes);
    const bool heardSecond =
        runPhase(layout, clock, partner, round, 1, !first, sending, passes);
    if (measure > 0 && layout.copy == 0 && layout.measuresIn(round)) {
      measureLink(layout, partner, round, first,
                  first ? heardSecond : heardFirst, measure, sending);
    }
    if (layout.countPasses && MPI_Wtime() - passes.written >= passesEvery) {
      writePasses(layout, round + 1, passes);
    }
  }
  if (layout.countPasses) {
    writePasses(layout, rounds, passes);
  }
  writeTcpLine(layout, before, atStart);
  char line[128];
  std::snprintf(line, sizeof line, "mpi-hello-pairs-done %d %.6f\n",
                layout.rank, MPI_Wtime() - clock.start);
  writeLine(line);
  letGo(sending.requests, clock.endOf(rounds, 0));
  waitForTheOthers(clock.endOf(rounds, 0));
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

  const pairs::TcpCounters atStart = pairs::readTcpCounters();
  const auto beforeInit = std::chrono::steady_clock::now();
  MPI_Init(&argc, &argv);
  const double start = MPI_Wtime();
  const std::chrono::duration<double> initSeconds =
      std::chrono::steady_clock::now() - beforeInit;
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
  if (!options.rounds.empty() &&
      options.rounds.back() >= pairs::roundCount(hosts)) {
    if (rank == 0) {
      std::fprintf(stderr,
                   "mpi-hello-pairs: --rounds names round %d, but %d hosts "
                   "meet in rounds 0 to %d\n",
                   options.rounds.back(), hosts, pairs::roundCount(hosts) - 1);
    }
    MPI_Finalize();
    return 2;
  }
  const Layout layout{rank,
                      hosts,
                      rank % hosts,
                      rank / hosts,
                      options.quick,
                      options.countPasses,
                      options.measureIn,
                      options.rounds};
  char joined[64];
  std::snprintf(joined, sizeof joined, "mpi-hello-pairs-joined %d %.6f\n", rank,
                initSeconds.count());
  writeLine(joined);
  runRounds(layout, Clock{start, options.deadline}, options.measure, atStart);
  MPI_Finalize();
  return 0;
}

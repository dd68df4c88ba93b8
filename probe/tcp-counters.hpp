// What TCP on this host did while the probe ran, from the counters that
// Linux keeps for each network namespace: segments received and sent,
// segments sent again, and segments that arrived out of order. A packet
// lost on its way into a host leaves a gap that the segments after it
// arrive across; one lost on its way out is sent again. A process that is
// slow to run loses neither: the kernel receives and acknowledges for it.
// Not every segment sent again was lost: a sender that took reordered
// segments, or a late acknowledgement, for a loss resends what had
// arrived, and the receiver says so (a duplicate SACK). Those are counted
// apart, as needless, where the kernel counts them.
// Beside them, how often the host's interfaces lost their carrier or got
// it back (a flapping cable or switch port), where its sysfs shows them.
// Where the counters cannot be read (another system), nothing is known and
// nothing is written.

#ifndef MPI_HELLO_TCP_COUNTERS_HPP
#define MPI_HELLO_TCP_COUNTERS_HPP

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace pairs {

struct TcpCounters {
  bool known = false;
  long long received = 0;
  long long sent = 0;
  long long resent = 0;
  long long outOfOrder = 0;
  long long needless = 0; // sent again, though the receiver had it
  bool carrierKnown = false;
  long long carrierChanges = 0; // of every interface but the loopback
};

// The value named `name` in the table of `prefix` (such as "Tcp:") of a
// file in /proc/net's layout: a line of names, then a line of values, both
// starting with the prefix. Returns whether it was there.
inline bool readCounter(const std::string &path, const std::string &prefix,
                        const std::string &name, long long &value) {
  std::ifstream file(path);
  std::string names;
  std::string values;
  while (std::getline(file, names) && std::getline(file, values)) {
    if (names.compare(0, prefix.size(), prefix) != 0 ||
        values.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::string word;
    std::string number;
    while (nameWords >> word && valueWords >> number) {
      if (word == name) {
        try {
          value = std::stoll(number);
          return true;
        } catch (...) {
          return false;
        }
      }
    }
  }
  return false;
}

// The carrier changes of every interface but the loopback, summed; false
// where no interface shows them.
inline bool readCarrierChanges(long long &changes) {
  std::error_code error;
  bool known = false;
  for (const auto &entry :
       std::filesystem::directory_iterator("/sys/class/net", error)) {
    if (entry.path().filename() == "lo") {
      continue;
    }
    std::ifstream file(entry.path() / "carrier_changes");
    long long value = 0;
    if (file >> value) {
      changes += value;
      known = true;
    }
  }
  return known;
}

inline TcpCounters readTcpCounters() {
  TcpCounters counters;
  counters.known =
      readCounter("/proc/net/snmp", "Tcp:", "InSegs", counters.received) &&
      readCounter("/proc/net/snmp", "Tcp:", "OutSegs", counters.sent) &&
      readCounter("/proc/net/snmp", "Tcp:", "RetransSegs", counters.resent) &&
      readCounter("/proc/net/netstat", "TcpExt:", "TCPOFOQueue",
                  counters.outOfOrder);
  // Linux 5.10 counts the segments that duplicate SACKs reported; before
  // it, only the SACKs, each of one segment at least.
  if (!readCounter("/proc/net/netstat", "TcpExt:", "TCPDSACKRecvSegs",
                   counters.needless)) {
    readCounter("/proc/net/netstat", "TcpExt:", "TCPDSACKRecv",
                counters.needless);
  }
  counters.carrierKnown = readCarrierChanges(counters.carrierChanges);
  return counters;
}

// What the counters grew by between two readings.
inline TcpCounters grownSince(const TcpCounters &before,
                              const TcpCounters &after) {
  TcpCounters grown;
  grown.known = before.known && after.known;
  grown.received = after.received - before.received;
  grown.sent = after.sent - before.sent;
  grown.resent = after.resent - before.resent;
  grown.outOfOrder = after.outOfOrder - before.outOfOrder;
  grown.needless = after.needless - before.needless;
  grown.carrierKnown = before.carrierKnown && after.carrierKnown;
  grown.carrierChanges = after.carrierChanges - before.carrierChanges;
  return grown;
}

} // namespace pairs

#endif

// The rounds of the pair probe: every pair of hosts meets in exactly one
// round, by the circle schedule, and each round has two phases, in which
// one side of each pair sends and the other receives. Shared by the probe
// and the test peers that stand in for one of its ranks.

#ifndef MPI_HELLO_PAIR_SCHEDULE_HPP
#define MPI_HELLO_PAIR_SCHEDULE_HPP

#include <array>
#include <cstddef>

namespace pairs {

// The greeting of every exchange is 12 bytes, as the program's: the two
// hosts' indices and the direction, so that each direction of each pair
// has its own text, and a message taken for another exchange shows.
constexpr int greetingSize = 12;
using Greeting = std::array<char, greetingSize>;

inline Greeting greetingFor(int fromHost, int toHost) {
  // "FFFFF>TTTTT" and a zero byte: each index in five digits.
  Greeting text{};
  unsigned from = static_cast<unsigned>(fromHost) % 100000u;
  unsigned to = static_cast<unsigned>(toHost) % 100000u;
  for (int i = 4; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + from % 10u);
    text[static_cast<std::size_t>(i + 6)] = static_cast<char>('0' + to % 10u);
    from /= 10u;
    to /= 10u;
  }
  text[5] = '>';
  return text;
}

// With an odd number of hosts, a host that does not exist makes the count
// even, and its partner rests that round.
inline int scheduledHosts(int hosts) {
  return hosts % 2 == 0 ? hosts : hosts + 1;
}

inline int roundCount(int hosts) {
  return hosts < 2 ? 0 : scheduledHosts(hosts) - 1;
}

// The partner of host in round (0 <= round < roundCount), or -1 where it
// rests. The last host stays put while the others turn around it.
inline int partnerOf(int host, int round, int hosts) {
  const int n = scheduledHosts(hosts);
  int partner;
  if (host == n - 1) {
    partner = round;
  } else if (host == round) {
    partner = n - 1;
  } else {
    partner = ((2 * round - host) % (n - 1) + (n - 1)) % (n - 1);
  }
  return partner < hosts ? partner : -1;
}

// The quick schedule, a first look: one round in which each host of the
// lower half meets the one as far into the upper half; with an odd number
// of hosts, the last meets the first in a second round, in which the
// others rest.
inline int quickRoundCount(int hosts) {
  return hosts < 2 ? 0 : (hosts % 2 == 0 ? 1 : 2);
}

inline int quickPartnerOf(int host, int round, int hosts) {
  const int half = hosts / 2;
  if (round == 0) {
    if (host < half) {
      return host + half;
    }
    return host < 2 * half ? host - half : -1;
  }
  if (host == hosts - 1) {
    return 0;
  }
  return host == 0 ? hosts - 1 : -1;
}

// Which side of a pair sends in the first phase, and so opens the
// connection between the two processes. Copy 0 of the ranks opens from the
// lower host, copy 1 from the higher, so that with two copies (two ranks on
// each host) every direction of every pair is tested by a process that
// opens its own connection.
inline bool sendsFirst(int host, int partner, int copy) {
  return (host < partner) == (copy == 0);
}

// One tag for each round and phase, so that a message that comes after its
// deadline is never taken for a later one.
inline int tagOf(int round, int phase) { return 2 * round + phase; }

} // namespace pairs

#endif

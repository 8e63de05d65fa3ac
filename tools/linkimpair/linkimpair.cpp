// linkimpair: a UDP relay for one virtual link that drops, duplicates, reorders and delays
// datagrams on the way, with seeded (repeatable) decisions. See kUsage below.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/options.hpp"
#include "common/pcap_writer.hpp"
#include "common/signals.hpp"
#include "common/udp.hpp"
#include "linkimpair/channel_file.hpp"
#include "linkimpair/channel_relay.hpp"
#include "linkimpair/conditions.hpp"
#include "linkimpair/impaired_link.hpp"
#include "util/netaddr.hpp"

namespace {

using Clock = linkimpair::ImpairedLink::Clock;

// More than the largest UDP payload over IPv4 (65,507 bytes), so recvfrom never cuts a datagram
// short.
constexpr std::size_t kMaxDatagram = 65536;
constexpr int kReadBatch = 64;  // datagrams read from one socket before looking at the other

enum class Direction { Both, AToB, BToA };

// With channels_path set, only the seed, the hold time and the capture path are used besides it;
// the conditions then come from the channel file.
struct Options {
  util::AddrPort a_listen, a_peer, b_listen, b_peer;
  linkimpair::ImpairRates rates;
  Direction impaired = Direction::Both;
  std::uint64_t seed = 0;
  bool seed_given = false;
  int hold_ms = 50;
  double stats_interval = 0;  // seconds; 0: counters only at the end
  std::string pcap_path;      // empty: no capture
  std::string channels_path;  // non-empty: serve the channels of this file instead
};

constexpr const char* kUsage =
    "Usage: linkimpair --a-listen ADDR:PORT --a-peer ADDR:PORT\n"
    "                  --b-listen ADDR:PORT --b-peer ADDR:PORT [OPTION]...\n"
    "       linkimpair --channels FILE [--seed N] [--reorder-hold-ms N] [--pcap FILE]\n"
    "Relays UDP datagrams between two endpoints A and B, impairing them on the way.\n"
    "Datagrams that arrive at a-listen are sent to b-peer from b-listen; datagrams that\n"
    "arrive at b-listen are sent to a-peer from a-listen. So A is told that B lives at\n"
    "a-listen, and B that A lives at b-listen.\n"
    "\n"
    "  --a-listen ADDR:PORT    relay endpoint that A sends to (required)\n"
    "  --a-peer ADDR:PORT      A's own endpoint, where datagrams from B go (required)\n"
    "  --b-listen ADDR:PORT    relay endpoint that B sends to (required)\n"
    "  --b-peer ADDR:PORT      B's own endpoint, where datagrams from A go (required)\n"
    "  --loss P                drop a datagram with probability P (0 to 1, or a\n"
    "                          percentage such as 2%; default 0)\n"
    "  --dup P                 send a datagram twice with probability P\n"
    "  --reorder P             hold a datagram back until the next one has been sent\n"
    "  --reorder-hold-ms N     longest wait of a held-back datagram (default 50)\n"
    "  --delay-ms N            delay every datagram by N ms (20 or 20ms; default 0)\n"
    "  --jitter-ms N           add a uniform offset of -N..+N ms to each delay; it\n"
    "                          reorders datagrams only together with --reorder\n"
    "  --rate R                send at most R bits per second (such as 500kbit, 10mbit,\n"
    "                          1gbit): a datagram waits for the line, then takes its\n"
    "                          serialization time, then the delay\n"
    "  --queue N               drop-tail queue of N datagrams before the line (with\n"
    "                          --rate; default 1000), and of no more bytes than N\n"
    "                          packets of 1500 bytes\n"
    "  --direction D           impair a-to-b, b-to-a or both (default both); the other\n"
    "                          direction is relayed untouched\n"
    "  --seed N                seed of the random decisions (default: random; printed)\n"
    "  --stats-interval S      also print the counters every S seconds\n"
    "  --pcap FILE             record every datagram sent on, both directions, in FILE\n"
    "                          (pcap, raw IPv4)\n"
    "  --channels FILE         relay every channel of FILE in this one process; each\n"
    "                          line is 'channel FROM TO LISTEN PEER [CONDITION...]',\n"
    "                          conditions as words rate=10mbit delay=20ms jitter=2ms\n"
    "                          loss=0.5% dup=1% reorder=1% queue=50; standard input\n"
    "                          takes 'set LISTEN CONDITION...' and 'stats'; --pcap\n"
    "                          then records datagrams as they enter their channel, in\n"
    "                          pcapng with one interface per link (named FROM-TO)\n"
    "  -h, --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Each listening endpoint takes datagrams only from its own peer (with --channels,\n"
    "from the endpoints of the channel's senders: where the file delivers to them, or\n"
    "NAME@ADDR:PORT in FROM); others are refused and counted.\n"
    "A peer that is one of the relay's own endpoints is refused.\n"
    "Counters per direction go to standard error on SIGINT or SIGTERM and at exit.\n"
    "Exit status: 0 after a signal, 1 when a socket fails, 2 for bad options.\n";

util::Result<Direction> ParseDirection(const linktools::Options& parser, const std::string& text) {
  if (text == "both") return Direction::Both;
  if (text == "a-to-b") return Direction::AToB;
  if (text == "b-to-a") return Direction::BToA;
  return parser.Bad("--direction wants a-to-b, b-to-a or both, not '" + text + "'");
}

// The handlers registered below write straight into `o` while Parse runs. Checks that involve
// several options come after it, because the options may be given in any order.
util::Result<Options> ParseOptions(int argc, char** argv) {
  using linktools::Store;
  linktools::Options parser("linkimpair", kUsage);
  Options o;
  std::vector<std::string> endpoints_given;
  const auto endpoint = [&](const char* name, util::AddrPort& out) {
    parser.Add(name, [&parser, name, &out, &endpoints_given](const char* v) {
      // Remembers the name, since a value left at its default could not be told from one that was
      // given.
      endpoints_given.push_back(name);
      return Store(out, parser.Endpoint(name, v));
    });
  };
  endpoint("a-listen", o.a_listen);
  endpoint("a-peer", o.a_peer);
  endpoint("b-listen", o.b_listen);
  endpoint("b-peer", o.b_peer);
  // Despite its name this registers the probabilities; the line's bit rate has its own handler
  // further down.
  const auto rate = [&](const char* name, double& out) {
    parser.Add(name, [&parser, name, &out](const char* v) {
      return Store(out, parser.Probability(name, v));
    });
  };
  rate("loss", o.rates.loss);
  rate("dup", o.rates.dup);
  rate("reorder", o.rates.reorder);
  const auto millis = [&](const char* name, int& out) {
    parser.Add(name, [&parser, name, &out](const char* v) {
      return Store(out, parser.Milliseconds(name, v, 60000));
    });
  };
  millis("reorder-hold-ms", o.hold_ms);
  millis("delay-ms", o.rates.delay_ms);
  millis("jitter-ms", o.rates.jitter_ms);
  parser.Add("direction",
             [&](const char* v) { return Store(o.impaired, ParseDirection(parser, v)); });
  parser.Add("seed", [&](const char* v) {
    // A flag of its own, so that an explicit --seed 0 is kept and not replaced by a random seed.
    o.seed_given = true;
    return Store(o.seed, parser.Unsigned("seed", v));
  });
  parser.Add("stats-interval", [&](const char* v) {
    return Store(o.stats_interval, parser.Seconds("stats-interval", v));
  });
  parser.Add("pcap", [&](const char* v) -> util::Result<void> {
    o.pcap_path = v;
    return {};
  });
  parser.Add("rate", [&](const char* v) -> util::Result<void> {
    const auto bps = linkimpair::ParseRate(v);
    if (!bps) {
      return parser.Bad(std::string("--rate wants bits per second with kbit, mbit or gbit, not '") +
                        v + "'");
    }
    o.rates.rate_bps = *bps;
    return {};
  });
  parser.Add("queue", [&](const char* v) -> util::Result<void> {
    util::Result<void> counted = Store(o.rates.queue_packets, parser.Count("queue", v, 1000000));
    // With a queue of 0, Offer would refuse each copy that finds the line busy, as 0 waiting
    // already reaches the limit. An error from Count itself is passed on unchanged.
    if (counted && o.rates.queue_packets == 0)
      return parser.Bad("--queue wants at least 1 datagram");
    return counted;
  });
  parser.Add("channels", [&](const char* v) -> util::Result<void> {
    o.channels_path = v;
    return {};
  });
  if (util::Result<void> parsed = parser.Parse(argc, argv); !parsed) {
    return util::Unexpected(std::move(parsed).error());
  }
  if (o.channels_path.empty()) {
    for (const char* name : {"a-listen", "a-peer", "b-listen", "b-peer"}) {
      // The vector holds std::string, so the names are compared by content and not by pointer.
      if (std::find(endpoints_given.begin(), endpoints_given.end(), name) ==
          endpoints_given.end()) {
        return parser.Bad(std::string("--") + name + " is required");
      }
    }
  } else if (!endpoints_given.empty()) {
    return parser.Bad("--channels takes the endpoints from its file, not from --a-listen and kin");
  }
  if (o.channels_path.empty()) {
    // Each peer is checked against both listening endpoints, not just the one it sends to. With
    // --channels these four fields are unset, so the check is skipped.
    const util::AddrPort listens[] = {o.a_listen, o.b_listen};
    for (const auto& [name, peer] :
         {std::pair<const char*, util::AddrPort>{"a-peer", o.a_peer}, {"b-peer", o.b_peer}}) {
      if (const auto own = linkimpair::OwnEndpoint(peer, listens)) {
        return parser.Bad(std::string("--") + name + " " + peer.String() +
                          " is the relay's own endpoint " + own->String() +
                          ": its datagrams would go round for ever");
      }
    }
  }
  // Two 32-bit draws make one 64-bit seed: the multiplication moves the first into the upper half
  // and the second fills the lower. main prints the result, so a random run can be repeated.
  if (!o.seed_given) o.seed = std::random_device{}() * 0x100000000ull + std::random_device{}();
  return o;
}

// One direction: datagrams read from in_fd, from `source` only, go out of out_fd to dest.
struct Path {
  const char* name;
  // The two paths share the same two sockets crosswise: what one reads from, the other sends out
  // of. Replies therefore come from the endpoint that the receiver itself sends to.
  int in_fd;
  int out_fd;
  sockaddr_in source;
  sockaddr_in dest;
  linkimpair::ImpairedLink link;
  // Borrowed from main, which keeps the writer alive for the whole relay; both directions record
  // into the same one.
  linktools::PcapWriter* pcap;  // nullptr: no capture
};

void PrintCounters(const char* when, const Path& p) {
  std::fprintf(stderr, "linkimpair: %s %s %s\n", when, p.name,
               linkimpair::CounterWords(p.link.counters).c_str());
}

// Moves what is waiting on the socket into the link, without blocking. Whatever is left after a
// full batch keeps the socket readable, so the next ppoll returns at once and nothing has to be
// remembered here. `buf` is scratch space shared by both paths.
void ReadDatagrams(Path& p, std::vector<std::uint8_t>& buf) {
  for (int i = 0; i < kReadBatch; ++i) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(p.in_fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    // Only a negative result ends the batch: 0 is an empty datagram and is relayed like any other.
    if (n < 0) return;  // nothing more for now (or a transient error: poll will tell again)
    // Refused before Accept, so a stray datagram draws no random values and does not shift the
    // seeded decisions for the peer's own. It still uses up one turn of the batch.
    if (!linktools::IsOneOf(from, {&p.source, 1})) {
      if (p.link.counters.refused++ == 0) {
        std::fprintf(stderr, "linkimpair: %s refuses datagrams from %s, which is not its peer\n",
                     p.name, linktools::EndpointText(from).c_str());
      }
      continue;
    }
    // Copies just the n bytes received, which leaves `buf` free for the next read. The time is
    // taken per datagram, so a long batch does not give its last arrival the time of its first.
    p.link.Accept(linkimpair::ImpairedLink::Datagram(buf.begin(), buf.begin() + n), Clock::now());
  }
}

// ReleaseDue has already taken the datagrams out of the link, so one that fails to send is counted
// and gone; there is no retry.
void SendDue(Path& p, Clock::time_point now) {
  std::vector<linkimpair::ImpairedLink::Datagram> due;
  p.link.ReleaseDue(now, due);
  for (const auto& d : due) {
    const ssize_t n = sendto(p.out_fd, d.data(), d.size(), 0,
                             reinterpret_cast<const sockaddr*>(&p.dest), sizeof p.dest);
    if (n == static_cast<ssize_t>(d.size())) {
      ++p.link.counters.forwarded;
      // Recorded only after a successful send: the capture shows what left the relay, duplicates
      // included and lost datagrams absent.
      if (p.pcap != nullptr) p.pcap->Record(d);
    } else {
      ++p.link.counters.send_errors;
    }
  }
}

// The wait until `when` (nullptr: no limit), to the nanosecond: a rate-limited line sends
// datagrams far less than a millisecond apart.
const timespec* PollTimeout(std::optional<Clock::time_point> when, Clock::time_point now,
                            timespec& out) {
  // ppoll takes a null pointer as "wait without limit". Otherwise the result points into `out`,
  // which has to live until ppoll returns.
  if (!when) return nullptr;
  // A time already past becomes 0, which makes ppoll return at once; a negative timeout would be
  // an error. A wait of 2.5 s is split into 2 s and 500,000,000 ns.
  const auto ns =
      *when <= now ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(*when - now).count();
  out.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  out.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &out;
}

std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
  // An empty value means "nothing planned". Comparing the optionals directly would rank it before
  // any time and lose the real event.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Relays until a signal arrives (returns 0) or poll fails (returns 1).
int Run(Path (&paths)[2], int sig_fd, double stats_interval, linktools::PcapWriter* pcap) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stats_interval));
  std::optional<Clock::time_point> next_stats;
  // Left empty without an interval, so the statistics then never wake the loop.
  if (stats_interval > 0) next_stats = Clock::now() + interval;

  for (;;) {
    // Worked out anew on each pass, because both reading and sending change what the links wait
    // for.
    auto wake = Earliest(paths[0].link.NextEvent(), paths[1].link.NextEvent());
    wake = Earliest(wake, next_stats);
    // Before waiting, so that a capture read while the link is quiet is complete.
    if (pcap != nullptr) pcap->Flush();
    // The first two entries match the indexes of `paths`, which the read loop below relies on.
    // Built afresh with revents at 0, so a pass after an interrupted ppoll reads nothing and only
    // sends what is due.
    pollfd fds[3] = {{paths[0].in_fd, POLLIN, 0}, {paths[1].in_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    timespec timeout{};
    if (ppoll(fds, 3, PollTimeout(wake, Clock::now(), timeout), nullptr) < 0 && errno != EINTR) {
      std::fprintf(stderr, "linkimpair: poll: %s\n", std::strerror(errno));
      return 1;
    }
    // Looked at before the sockets, so a stop takes effect even under steady traffic. Datagrams
    // still queued, held or in flight are not sent.
    if (fds[2].revents != 0) return 0;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, an error too: recvfrom fetches and clears the socket's pending
      // error, which would otherwise make ppoll return at once again and again.
      if (fds[i].revents != 0) ReadDatagrams(paths[i], buf);
    }
    // Taken after reading, so a datagram accepted in this pass with no rate or delay is already
    // due and goes out without another wait.
    const auto now = Clock::now();
    for (Path& p : paths) SendDue(p, now);
    if (next_stats && *next_stats <= now) {
      for (const Path& p : paths) PrintCounters("stats", p);
      // Counts from the planned time, so small delays do not add up. With a 1 s interval, a line
      // planned for 5.0 s and printed at 5.1 s is followed by one at 6.0 s; if the pass comes only
      // at 7.3 s, the missed ones are skipped and the next is at 8.3 s.
      next_stats = *next_stats + interval;
      if (*next_stats <= now) next_stats = now + interval;
    }
  }
}

// The line "linkimpair: MESSAGE" on standard error; the exit status of a relay that cannot start.
int Fail(const std::string& message) {
  std::fprintf(stderr, "linkimpair: %s\n", message.c_str());
  return 1;
}

// A file that cannot be read or parsed gives status 2, like a bad option; a capture that cannot be
// opened gives 1.
int RelayChannelFile(const Options& o, int sig_fd) {
  std::ifstream in(o.channels_path);
  std::stringstream text;
  // For an empty file this sets the fail bit of `text`, not of `in`, so the test below lets it
  // through and ParseChannels gets an empty text.
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "linkimpair: cannot read %s\n", o.channels_path.c_str());
    return 2;
  }
  std::string err;
  const auto file = linkimpair::ParseChannels(text.str(), &err);
  if (!file) {
    std::fprintf(stderr, "linkimpair: %s:%s\n", o.channels_path.c_str(), err.c_str());
    return 2;
  }
  std::unique_ptr<linktools::PcapngWriter> pcap;
  if (!o.pcap_path.empty()) {
    // Opened only after parsing, because the file's links define the interfaces of the capture.
    pcap = linktools::PcapngWriter::Open(o.pcap_path, file->links, &err);
    if (!pcap) return Fail(err);
  }
  // `pcap` is null without --pcap. The writer stays owned here and outlives the call.
  return linkimpair::RelayChannels(*file, o.seed, o.hold_ms, sig_fd, pcap.get());
}

}  // namespace

int main(int argc, char** argv) {
  const util::Result<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) return linktools::Report(parsed.error());
  const Options& o = *parsed;
  const util::Result<int> sig_fd = linktools::StopSignalFd();
  if (!sig_fd) return Fail(sig_fd.error().Text());
  // Branches off before any endpoint is bound: the four endpoint options have no values in this
  // mode.
  if (!o.channels_path.empty()) return RelayChannelFile(o, *sig_fd);
  std::unique_ptr<linktools::PcapWriter> pcap;
  if (!o.pcap_path.empty()) {
    std::string err;
    pcap = linktools::PcapWriter::Open(o.pcap_path, &err);
    if (!pcap) return Fail(err);
  }
  const util::Result<int> a_fd = linktools::BindUdp(o.a_listen);
  if (!a_fd) return Fail(a_fd.error().Text());
  const util::Result<int> b_fd = linktools::BindUdp(o.b_listen);
  if (!b_fd) return Fail(b_fd.error().Text());
  // Default rates mean no loss, no delay and no line limit, so the direction left alone runs
  // through the same ImpairedLink code and has its datagrams counted too.
  const linkimpair::ImpairRates none;
  const auto hold = std::chrono::milliseconds(o.hold_ms);
  // True for both as well as for a-to-b; the next line mirrors it for b-to-a.
  const bool impair_ab = o.impaired != Direction::BToA;
  const bool impair_ba = o.impaired != Direction::AToB;
  // Each direction draws from its own generator, so its decisions do not depend on how the
  // two directions' datagrams interleave.
  Path paths[2] = {
      {"a->b", *a_fd, *b_fd, linktools::ToSockaddr(o.a_peer), linktools::ToSockaddr(o.b_peer),
       linkimpair::ImpairedLink(impair_ab ? o.rates : none, o.seed, hold), pcap.get()},
      {"b->a", *b_fd, *a_fd, linktools::ToSockaddr(o.b_peer), linktools::ToSockaddr(o.a_peer),
       linkimpair::ImpairedLink(impair_ba ? o.rates : none, o.seed ^ 0x9e3779b97f4a7c15ull, hold),
       pcap.get()},
  };
  // Comes after both binds, so this line on standard error also tells that the endpoints are open.
  std::fprintf(stderr, "linkimpair: relaying %s <-> %s via %s and %s, seed %" PRIu64 "\n",
               o.a_peer.String().c_str(), o.b_peer.String().c_str(), o.a_listen.String().c_str(),
               o.b_listen.String().c_str(), o.seed);
  const int status = Run(paths, *sig_fd, o.stats_interval, pcap.get());
  // Reached whether Run ended by a signal or by a failed poll, so the totals are printed in either
  // case.
  for (const Path& p : paths) PrintCounters("total", p);
  return status;
}

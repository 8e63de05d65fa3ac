/*
 * Relays datagrams for many channels in a single thread around one epoll loop. A datagram read
 * from a channel's socket is checked against the permitted senders and handed to the channel's
 * ImpairedLink; a heap of due times drives one timer, and SendDue passes on what the links
 * release. Standard input takes commands that print counters or change a channel's conditions
 * while it runs. All sockets are bound before the loop starts, and a stop signal ends it, after
 * which the totals are printed.
 */
#include "linkimpair/channel_relay.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <queue>
#include <sstream>
#include <string>
#include <utility>

#include "common/udp.hpp"
#include "linkimpair/conditions.hpp"
#include "linkimpair/impaired_link.hpp"

namespace linkimpair {
namespace {

using Clock = ImpairedLink::Clock;

// More than the largest UDP payload over IPv4, 65507 bytes, so recvfrom does not cut a datagram
// short.
constexpr std::size_t kMaxDatagram = 65536;
// Caps what one channel reads per wake-up, so that a busy one cannot starve the others; epoll
// reports the rest again.
constexpr int kReadBatch = 64;
// Least time between two sending passes: at high rates datagrams fall due microseconds apart,
// and a wake-up for each would cost more than sending them. A datagram leaves at most this
// much late; the rate over time is kept, as due times do not move.
constexpr auto kSendGap = std::chrono::microseconds(200);
// Channels use their index as epoll id; these three sit at the top of the 64-bit range, out of
// reach of any index.
constexpr std::uint64_t kSignalId = ~0ull;
constexpr std::uint64_t kTimerId = ~0ull - 1;
constexpr std::uint64_t kControlId = ~0ull - 2;

// `spec` points into the caller's channel list, which must outlive the relay. The one socket both
// receives and sends, so TO sees datagrams coming from the listening endpoint.
struct Channel {
  const ChannelSpec* spec;
  int fd;
  sockaddr_in dest;
  std::vector<sockaddr_in> senders;
  ImpairedLink link;
  std::optional<Clock::time_point> armed;  // the time this channel has in the heap, if any
};

// Thousands of channels need thousands of descriptors: take what the hard limit allows.
void RaiseDescriptorLimit() {
  // Failure is not reported here: if descriptors run out, binding a channel fails with the reason.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::string ChannelName(const Channel& c) {
  return c.spec->from + "->" + c.spec->to + " " + c.spec->listen.String();
}

class Relay {
 public:
  // `fds`: the sockets bound to the channels' listening endpoints, in the order of `specs`.
  Relay(const std::vector<ChannelSpec>& specs, const std::vector<int>& fds, std::uint64_t seed,
        int hold_ms, int sig_fd, linktools::PcapngWriter* pcap)
      : sig_fd_(sig_fd), pcap_(pcap) {
    channels_.reserve(specs.size());
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      const ChannelSpec& spec = specs[i];
      std::vector<sockaddr_in> senders;
      for (const util::AddrPort& sender : spec.senders)
        senders.push_back(linktools::ToSockaddr(sender));
      channels_.push_back(
          Channel{&spec, fds[i], linktools::ToSockaddr(spec.peer), std::move(senders),
                  ImpairedLink(spec.rates, s, std::chrono::milliseconds(hold_ms)), std::nullopt});
      // Seeds follow from the position in the file, so the same seed and order of channels give
      // the same seeds again. The sum wraps, which is defined for unsigned values.
      s += 0x9e3779b97f4a7c15ull;  // each channel draws from a generator of its own
    }
  }

  // Returns 0 on a stop signal and 1 after a system call failed.
  int Run() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_fd_ < 0 || timer_fd_ < 0) return Fail("epoll/timerfd");
    for (std::size_t i = 0; i < channels_.size(); ++i) {
      if (!Watch(channels_[i].fd, i)) return Fail("epoll_ctl");
    }
    if (!Watch(sig_fd_, kSignalId) || !Watch(timer_fd_, kTimerId)) return Fail("epoll_ctl");
    control_open_ = Watch(STDIN_FILENO, kControlId);  // not watchable (e.g. /dev/null): no control
    std::vector<std::uint8_t> buf(kMaxDatagram);
    std::vector<epoll_event> events(256);
    for (;;) {
      ArmTimer();
      if (pcap_ != nullptr) pcap_->Flush();  // complete while the links are quiet
      // No timeout is needed because the timer descriptor wakes the loop for due datagrams. An
      // interrupted wait leaves n at -1, skips the events and goes on.
      const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0 && errno != EINTR) return Fail("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        // Leaves at once: datagrams still held by the links are not sent.
        if (id == kSignalId) return 0;
        if (id == kTimerId) {
          std::uint64_t expiries;
          // Emptied because epoll would otherwise report the timer again straight away. The count
          // is of no use, as SendDue goes by the clock.
          while (read(timer_fd_, &expiries, sizeof expiries) > 0) {
          }
        } else if (id == kControlId) {
          ReadControl();
        } else {
          Read(id, buf);
        }
      }
      SendDue(Clock::now());
    }
  }

  void PrintCounters(std::FILE* out, const char* when) const {
    for (const Channel& c : channels_) {
      std::fprintf(out, "linkimpair: %s %s %s\n", when, ChannelName(c).c_str(),
                   CounterWords(c.link.counters).c_str());
    }
    std::fflush(out);
  }

 private:
  using Entry = std::pair<Clock::time_point, std::size_t>;

  // Level-triggered: a descriptor with data left over is reported again by the next wait.
  bool Watch(int fd, std::uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  int Fail(const char* what) {
    std::fprintf(stderr, "linkimpair: %s: %s\n", what, std::strerror(errno));
    return 1;
  }

  // Keeps one heap entry per channel: its earliest due time.
  void Reschedule(std::size_t i) {
    Channel& c = channels_[i];
    const std::optional<Clock::time_point> next = c.link.NextEvent();
    // With an entry at 50 ms and a new event at 30 ms, 30 is pushed and becomes `armed`; the entry
    // at 50 stays in the heap and SendDue skips it. If the next event is later than `armed`, the
    // existing entry stands, and SendDue looks again once it has come up.
    if (next && (!c.armed || *next < *c.armed)) {
      c.armed = next;
      heap_.emplace(*next, i);
    }
  }

  void Read(std::size_t i, std::vector<std::uint8_t>& buf) {
    Channel& c = channels_[i];
    for (int k = 0; k < kReadBatch; ++k) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(c.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      if (!linktools::IsOneOf(from, c.senders)) {
        // The counter was zero only for the first refusal, so a channel prints this once however
        // many datagrams follow.
        if (c.link.counters.refused++ == 0) {
          std::fprintf(stderr,
                       "linkimpair: %s refuses datagrams from %s, which is none of its "
                       "senders\n",
                       ChannelName(c).c_str(), linktools::EndpointText(from).c_str());
        }
        continue;
      }
      // Recorded on arrival, before the link applies its conditions, so the capture shows what the
      // senders sent and not what was delivered.
      if (pcap_ != nullptr) {
        pcap_->Record(static_cast<std::uint32_t>(c.spec->link),
                      {buf.data(), static_cast<std::size_t>(n)});
      }
      // The link gets a copy because the next recvfrom overwrites buf.
      c.link.Accept(ImpairedLink::Datagram(buf.begin(), buf.begin() + n), Clock::now());
    }
    Reschedule(i);
  }

  // `now` stays fixed for the whole pass. What falls due meanwhile waits for the next round, where
  // its time is already past and the timer fires at once.
  void SendDue(Clock::time_point now) {
    if (!heap_.empty() && heap_.top().first <= now) last_pass_ = now;
    while (!heap_.empty() && heap_.top().first <= now) {
      // Copied, since pop destroys the top entry.
      const auto [when, i] = heap_.top();
      heap_.pop();
      Channel& c = channels_[i];
      if (c.armed != when) continue;  // superseded by an earlier entry
      // Cleared first, so that Reschedule below pushes a new entry whenever the link still has an
      // event.
      c.armed.reset();
      due_.clear();
      c.link.ReleaseDue(now, due_);
      for (const auto& d : due_) {
        const ssize_t n = sendto(c.fd, d.data(), d.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&c.dest), sizeof c.dest);
        // The conditional picks which counter to increment; a failed send is counted and not
        // retried.
        ++(n == static_cast<ssize_t>(d.size()) ? c.link.counters.forwarded
                                               : c.link.counters.send_errors);
      }
      Reschedule(i);
    }
  }

  // Hands Clock's time to a CLOCK_MONOTONIC timer as an absolute value, so Clock has to count from
  // the same origin. An empty heap leaves spec zero, which disarms the timer until something
  // arrives.
  void ArmTimer() {
    itimerspec spec{};
    if (!heap_.empty()) {
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(heap_.top().first.time_since_epoch())
              .count();
      // Zero would disarm the timer; a time in the past fires at once.
      spec.it_value.tv_sec = ns / 1'000'000'000;
      // 12,500,000,000 ns become 12 s and 500,000,000 ns.
      spec.it_value.tv_nsec = ns % 1'000'000'000;
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void ReadControl() {
    char chunk[4096];
    // One read per wake-up, because a second could block when standard input is a blocking
    // descriptor.
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      // At end of input the descriptor would stay readable and keep the loop spinning, so it is
      // taken out of epoll; relaying goes on.
      if (n == 0 || errno != EAGAIN) {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
        control_open_ = false;
      }
      return;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    // A chunk may end inside a command: after "stats\nset 10." the first line runs and "set 10."
    // waits in pending_ for the rest.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      Control(line);
    }
  }

  void Control(const std::string& line) {
    std::istringstream in(line);
    std::string command, listen;
    in >> command;
    if (command == "stats") {
      PrintCounters(stdout, "stats");
      std::printf("linkimpair: end of stats\n");
    } else if (command == "set" && in >> listen) {
      Channel* c = Find(listen);
      if (c == nullptr) {
        std::printf("linkimpair: no channel listens on %s\n", listen.c_str());
      } else {
        // Words are applied to a copy, so one bad word leaves the channel's conditions untouched,
        // even if earlier words were good.
        ImpairRates rates = c->link.rates();
        std::optional<std::string> problem;
        for (std::string word; !problem && in >> word;) problem = ApplyCondition(word, rates);
        if (problem) {
          std::printf("linkimpair: %s\n", problem->c_str());
        } else {
          c->link.SetRates(rates, Clock::now());
          // New rates may bring the next event forward, which the heap has to learn. The
          // subtraction gives the channel's index.
          Reschedule(static_cast<std::size_t>(c - channels_.data()));
          std::printf("linkimpair: set %s %s\n", ChannelName(*c).c_str(),
                      ConditionWords(rates).c_str());
        }
      }
    } else if (!command.empty()) {
      std::printf("linkimpair: unknown command '%s' (set LISTEN CONDITION..., stats)\n",
                  command.c_str());
    }
    std::fflush(stdout);
  }

  // Compares text, so the endpoint must be written just as AddrPort::String prints it.
  Channel* Find(const std::string& listen) {
    for (Channel& c : channels_) {
      if (c.spec->listen.String() == listen) return &c;
    }
    return nullptr;
  }

  int sig_fd_;
  linktools::PcapngWriter* pcap_;
  int epoll_fd_ = -1;
  int timer_fd_ = -1;
  bool control_open_ = false;
  std::string pending_;
  std::vector<Channel> channels_;
  // std::greater puts the earliest time on top. A channel may have outdated entries here, but
  // whenever its `armed` is set there is one with that time.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  std::vector<ImpairedLink::Datagram> due_;
  Clock::time_point last_pass_{};
};

}  // namespace

int RelayChannels(const ChannelFile& file, std::uint64_t seed, int hold_ms, int sig_fd,
                  linktools::PcapngWriter* pcap) {
  const std::vector<ChannelSpec>& specs = file.channels;
  // Has to come before the sockets are opened, as each channel takes a descriptor.
  RaiseDescriptorLimit();
  std::vector<int> fds;
  for (const ChannelSpec& spec : specs) {
    const util::Result<int> fd = linktools::BindUdp(spec.listen);
    if (!fd) {
      std::fprintf(stderr, "linkimpair: %s\n", fd.error().Text().c_str());
      // A single failed bind gives up the whole start, so the sockets opened so far are closed.
      for (const int bound : fds) close(bound);
      return 1;
    }
    fds.push_back(*fd);
  }
  Relay relay(specs, fds, seed, hold_ms, sig_fd, pcap);
  // On both: the log keeps it, and whoever drives the relay learns that every socket is bound.
  for (std::FILE* out : {stderr, stdout}) {
    std::fprintf(out, "linkimpair: relaying %zu channels, seed %" PRIu64 "\n", specs.size(), seed);
    std::fflush(out);
  }
  const int status = relay.Run();
  // Totals are printed after a failure of the loop as well as after a signal.
  relay.PrintCounters(stderr, "total");
  return status;
}

}  // namespace linkimpair

// ping and traceroute.
#include "shell/ping_commands.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "shell/interrupt.hpp"
#include "shell/ping_stats.hpp"
#include "shell/repl.hpp"
#include "shell/tool_options.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "wire/icmp_message.hpp"
#include "wire/ipv4_header.hpp"

namespace shell {

using util::Clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPingUsage = "Usage: ping <ip> [-c count] [-s size] [-i seconds] [-t ttl]\n";
constexpr const char* kTracerouteUsage =
    "Usage: traceroute <ip> [-m max_ttl] [-q nqueries] [-w seconds]\n";
// A datagram on a link is read up to 1500 bytes, and the node does not fragment.
constexpr long long kMaxEchoData = 1500 - wire::kIpv4HeaderLen - wire::kIcmpHeaderLen;
// How long the last request waits for its reply when no reply came at all (iputils' linger).
constexpr auto kLinger = 10s;

std::string Ms(Clock::duration d) {
  return util::Sprintf("%.3f ms", std::chrono::duration<double, std::milli>(d).count());
}

// The destination, or the complaint already printed.
std::optional<util::Addr> Destination(const char* tool, const char* usage, const ToolOptions& opts,
                                      ip::IPStack& stack) {
  if (!opts.Error().empty()) {
    util::Print(opts.Error() + "\n" + usage);
    return std::nullopt;
  }
  if (opts.Plain().size() != 1) {
    util::Print(usage);
    return std::nullopt;
  }
  const std::string& text = opts.Plain()[0];
  const util::Result<util::Addr> dest = util::Addr::Parse(text);
  if (!dest || !dest->Unmap().Is4()) {
    util::Printf("%s: %s: Name or service not known\n", tool, text.c_str());
    return std::nullopt;
  }
  // As iputils finds out at its connect: without a route nothing is sent.
  if (const util::Result<util::Addr> src = stack.GetSourceAddrForDest(dest->Unmap()); !src) {
    util::Printf("%s: connect: Network is unreachable (%s)\n", tool, src.error().Text().c_str());
    return std::nullopt;
  }
  return dest->Unmap();
}

// Runs a conversation on the loop until it completes `done`, the interrupt key calling
// `interrupt` meanwhile. It has started before the key is taken from its usual meaning.
template <class Run>
void RunUntilDone(util::EventLoop& loop, const std::shared_ptr<Run>& run,
                  util::EventLoop::Completion& done) {
  loop.Call([&run] { run->Start(); });
  InterruptScope scope(loop, [run] { run->Interrupt(); });
  done.Wait();
}

// What ping and traceroute share: an echo identifier of their own while they run, one deadline
// at a time, and the shell released when they end. Everything here is the loop's.
template <class Derived>
class Conversation : public std::enable_shared_from_this<Derived> {
 protected:
  Conversation(ip::IPStack& stack, ip::IcmpEndpoint& icmp, util::EventLoop::Completion& done)
      : loop_(stack.Loop()), icmp_(icmp), done_(done) {}

  void OpenId() {
    std::weak_ptr<Derived> weak = this->weak_from_this();
    id_ = icmp_.Open([weak](const ip::IcmpAnswer& a) {
      if (auto self = weak.lock()) {
        if (!self->finished_) self->OnAnswer(a);
      }
    });
  }

  // Runs fn at `when` unless the conversation has ended; replaces the earlier deadline.
  void Arm(Clock::time_point when, void (*fn)(Derived&)) {
    CancelDeadline();
    std::shared_ptr<Derived> self = this->shared_from_this();
    timer_ = loop_.At(when, [self, fn] {
      self->timer_ = 0;
      if (!self->finished_) fn(*self);
    });
  }
  void CancelDeadline() {
    if (timer_ != 0) loop_.Cancel(timer_);
    timer_ = 0;
  }

  // Ends it: no more answers or deadlines, and the shell goes on at the end of the turn. False
  // when it had ended already.
  bool End() {
    if (finished_) return false;
    finished_ = true;
    CancelDeadline();
    icmp_.Close(id_);
    loop_.Complete(done_);
    return true;
  }

  util::EventLoop& loop_;
  ip::IcmpEndpoint& icmp_;
  util::EventLoop::Completion& done_;
  std::uint16_t id_ = 0;
  util::EventLoop::TimerId timer_ = 0;
  bool finished_ = false;
};

struct PingOptions {
  util::Addr Dest;
  long long Count = 0;  // 0: until interrupted
  std::size_t Size = 56;
  Clock::duration Interval = 1s;
  std::uint8_t Ttl = ip::kDefaultTTL;
};

// One ping on the loop: a request every interval, a line per answer, the summary at the end.
class PingRun : public Conversation<PingRun> {
 public:
  PingRun(ip::IPStack& stack, ip::IcmpEndpoint& icmp, PingOptions opts,
          util::EventLoop::Completion& done)
      : Conversation(stack, icmp, done), opts_(opts) {}

  void Start() {
    start_ = loop_.Now();
    const std::string dest = opts_.Dest.String();
    util::Printf("PING %s (%s) %zu(%zu) bytes of data.\n", dest.c_str(), dest.c_str(), opts_.Size,
                 opts_.Size + wire::kIcmpHeaderLen + wire::kIpv4HeaderLen);
    OpenId();
    SendNext();
  }

  void Interrupt() { Finish(); }

 private:
  friend class Conversation<PingRun>;
  struct Probe {
    Clock::time_point Sent;
    bool Settled = false;
  };

  void SendNext() {
    if (finished_) return;
    const auto seq = static_cast<std::uint16_t>(++tally_.Transmitted);
    const Clock::time_point now = loop_.Now();
    probes_[seq] = Probe{now, false};
    const util::Result<int> sent = icmp_.SendEcho(opts_.Dest, id_, seq, opts_.Ttl, opts_.Size);
    if (!sent) {
      util::Printf("ping: sendmsg: %s\n", sent.error().Text().c_str());
      ++tally_.Errors;
      Settle(seq);
    }
    if (opts_.Count != 0 && tally_.Transmitted >= opts_.Count) {
      // The last request: wait for what is outstanding, as long as a reply may still come.
      if (Outstanding() == 0) return Finish();
      const Clock::duration linger = rtt_.Count() == 0
                                         ? Clock::duration(kLinger)
                                         : std::max<Clock::duration>(2 * max_rtt_, opts_.Interval);
      Arm(now + linger, [](PingRun& r) { r.Finish(); });
      return;
    }
    Arm(now + opts_.Interval, [](PingRun& r) { r.SendNext(); });
  }

  long long Outstanding() const { return tally_.Transmitted - settled_; }

  void Settle(std::uint16_t seq) {
    probes_[seq].Settled = true;
    ++settled_;
  }

  void OnAnswer(const ip::IcmpAnswer& a) {
    const auto it = probes_.find(a.Seq);
    if (it == probes_.end()) return;  // never sent by this run
    const bool dup = it->second.Settled;
    if (a.IsReply) {
      const Clock::duration rtt = a.At - it->second.Sent;
      if (dup) {
        ++tally_.Duplicates;
      } else {
        ++tally_.Received;
        rtt_.Add(rtt);
        max_rtt_ = std::max(max_rtt_, rtt);
        Settle(a.Seq);
      }
      util::Printf("%zu bytes from %s: icmp_seq=%u ttl=%d %s%s\n", a.Bytes, a.From.String().c_str(),
                   a.Seq, a.Ttl, RttText(rtt).c_str(), dup ? " (DUP!)" : "");
    } else {
      if (!dup) {
        ++tally_.Errors;
        Settle(a.Seq);
      }
      util::Printf("From %s icmp_seq=%u %s\n", a.From.String().c_str(), a.Seq,
                   ip::IcmpErrorText(a.Type, a.Code).c_str());
    }
    if (opts_.Count != 0 && tally_.Transmitted >= opts_.Count && Outstanding() == 0) Finish();
  }

  void Finish() {
    if (End()) util::Print(PingSummary(opts_.Dest.String(), tally_, loop_.Now() - start_, rtt_));
  }

  const PingOptions opts_;
  Clock::time_point start_;
  PingTally tally_;
  long long settled_ = 0;
  RttStats rtt_;
  Clock::duration max_rtt_{};
  std::unordered_map<std::uint16_t, Probe> probes_;
};

struct TraceOptions {
  util::Addr Dest;
  int MaxTtl = 30;
  int Queries = 3;
  Clock::duration Wait = 5s;
};

// Echo requests with TTL 1, 2, ...: each hop's routers answer with time exceeded, the
// destination with its reply. A line per hop once its probes are answered or waited for.
class TraceRun : public Conversation<TraceRun> {
 public:
  TraceRun(ip::IPStack& stack, ip::IcmpEndpoint& icmp, TraceOptions opts,
           util::EventLoop::Completion& done)
      : Conversation(stack, icmp, done), opts_(opts) {}

  void Start() {
    const std::string dest = opts_.Dest.String();
    util::Printf("traceroute to %s (%s), %d hops max, %zu byte packets\n", dest.c_str(),
                 dest.c_str(), opts_.MaxTtl,
                 kProbeData + wire::kIcmpHeaderLen + wire::kIpv4HeaderLen);
    OpenId();
    StartHop(1);
  }

  void Interrupt() { Finish(); }

 private:
  friend class Conversation<TraceRun>;
  static constexpr std::size_t kProbeData = 32;

  struct Probe {
    std::uint16_t Seq = 0;
    Clock::time_point Sent;
    bool Answered = false;
    std::optional<util::Addr> From;
    Clock::duration Rtt{};
    std::string Note;  // " !N" and the like
  };

  void StartHop(int ttl) {
    ttl_ = ttl;
    hop_.assign(static_cast<std::size_t>(opts_.Queries), Probe{});
    const Clock::time_point now = loop_.Now();
    for (Probe& p : hop_) {
      p.Seq = ++seq_;
      p.Sent = loop_.Now();
      const util::Result<int> sent =
          icmp_.SendEcho(opts_.Dest, id_, p.Seq, static_cast<std::uint8_t>(ttl), kProbeData);
      if (!sent) {
        p.Answered = true;
        p.Note = " !" + sent.error().Text();
        final_ = true;
      }
    }
    if (Answered() == hop_.size()) return EndHop();
    Arm(now + opts_.Wait, [](TraceRun& r) { r.EndHop(); });
  }

  std::size_t Answered() const {
    std::size_t n = 0;
    for (const Probe& p : hop_) n += p.Answered ? 1 : 0;
    return n;
  }

  void OnAnswer(const ip::IcmpAnswer& a) {
    for (Probe& p : hop_) {
      if (p.Seq != a.Seq || p.Answered) continue;
      p.Answered = true;
      p.From = a.From;
      p.Rtt = a.At - p.Sent;
      // The destination answered, with its reply or (its own TTL check spends the last one)
      // with time exceeded: as with traceroute, that ends the trace.
      if (a.IsReply || a.From == opts_.Dest) {
        final_ = true;
      } else if (a.Type == wire::kDestinationUnreachable) {
        static const char* const notes[] = {" !N", " !H", " !P", ""};
        p.Note = a.Code < std::size(notes) ? notes[a.Code] : util::Sprintf(" !<%d>", a.Code);
        final_ = true;
      }
      if (Answered() == hop_.size()) {
        CancelDeadline();
        EndHop();
      }
      return;
    }
  }

  void EndHop() {
    std::string line = util::Sprintf("%2d ", ttl_);
    std::optional<util::Addr> last;
    for (const Probe& p : hop_) {
      if (!p.Answered) {
        line += " *";
        continue;
      }
      if (p.From && (!last || *last != *p.From)) {
        line += " " + p.From->String();
        last = p.From;
      }
      if (p.From) line += "  " + Ms(p.Rtt);
      line += p.Note;
    }
    util::Print(line + "\n");
    if (final_ || ttl_ >= opts_.MaxTtl) return Finish();
    StartHop(ttl_ + 1);
  }

  void Finish() { End(); }

  const TraceOptions opts_;
  std::uint16_t seq_ = 0;
  int ttl_ = 0;
  std::vector<Probe> hop_;
  bool final_ = false;
};

}  // namespace

util::Result<void> PingCommand(ip::IPStack& stack, ip::IcmpEndpoint& icmp,
                               const std::vector<std::string>& args) {
  ToolOptions opts("ping", args, "csit");
  PingOptions p;
  const auto count = opts.Integer('c', 0, 1, 1000000000);
  const auto size = opts.Integer('s', 56, 0, kMaxEchoData);
  const auto interval = opts.Seconds('i', 1.0, 0.002, 3600);
  const auto ttl = opts.Integer('t', ip::kDefaultTTL, 1, 255);
  const std::optional<util::Addr> dest = Destination("ping", kPingUsage, opts, stack);
  if (!dest || !count || !size || !interval || !ttl) return {};
  p.Dest = *dest;
  p.Count = *count;
  p.Size = static_cast<std::size_t>(*size);
  p.Interval = *interval;
  p.Ttl = static_cast<std::uint8_t>(*ttl);
  util::EventLoop::Completion done;
  RunUntilDone(stack.Loop(), std::make_shared<PingRun>(stack, icmp, p, done), done);
  return {};
}

util::Result<void> TracerouteCommand(ip::IPStack& stack, ip::IcmpEndpoint& icmp,
                                     const std::vector<std::string>& args) {
  ToolOptions opts("traceroute", args, "mqw");
  TraceOptions t;
  const auto max_ttl = opts.Integer('m', 30, 1, 255);
  const auto queries = opts.Integer('q', 3, 1, 10);
  const auto wait = opts.Seconds('w', 5.0, 0.001, 60);
  const std::optional<util::Addr> dest = Destination("traceroute", kTracerouteUsage, opts, stack);
  if (!dest || !max_ttl || !queries || !wait) return {};
  t.Dest = *dest;
  t.MaxTtl = static_cast<int>(*max_ttl);
  t.Queries = static_cast<int>(*queries);
  t.Wait = *wait;
  util::EventLoop::Completion done;
  RunUntilDone(stack.Loop(), std::make_shared<TraceRun>(stack, icmp, t, done), done);
  return {};
}

void RegisterPingCommands(Repl& repl, ip::IPStack& stack, ip::IcmpEndpoint& icmp) {
  repl.RegisterCommand(
      "ping",
      [&stack, &icmp](const std::vector<std::string>& a) { return PingCommand(stack, icmp, a); },
      "Send echo requests to a host");
  repl.RegisterCommand(
      "traceroute",
      [&stack, &icmp](const std::vector<std::string>& a) {
        return TracerouteCommand(stack, icmp, a);
      },
      "Show the routers on the way to a host");
}

}  // namespace shell

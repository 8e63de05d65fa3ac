// perf: the client and the server of the throughput test.
#include "shell/perf_commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "ip/stack.hpp"
#include "shell/interrupt.hpp"
#include "shell/perf_report.hpp"
#include "shell/repl.hpp"
#include "shell/tool_options.hpp"
#include "tcp/calls.hpp"
#include "tcp/errors.hpp"
#include "tcp/node_info.hpp"
#include "util/byteorder.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace shell {

using tcp::VTCPConn;
using util::Clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUsage =
    "Usage: perf -s <port> [-i seconds]\n"
    "       perf <ip> <port> [-t seconds | -n bytes] [-P streams] [-i seconds] [-C tahoe]\n";
constexpr const char* kRule = "- - - - - - - - - - - - - - - - - - - - - - - - -\n";
// Well within the 16 bits that the header has for the number of streams.
constexpr long long kMaxStreams = 128;
// How long the client waits for the server's counts once it stopped sending.
constexpr auto kCountWait = 30s;
// A server's test whose streams have all ended waits this long for the ones still missing.
constexpr auto kMissingStreamWait = 5s;

// What the loop reads and writes the streams' bytes through (the loop's only).
std::array<std::uint8_t, 64 * 1024>& Scratch() {
  // One buffer for all streams: what Read returns points into it, and the client also sends from
  // it. Two users at once would overwrite each other, hence the rule that only the loop touches
  // it.
  static std::array<std::uint8_t, 64 * 1024> bytes{};
  return bytes;
}

// Returns how many bytes the machine took, which may be fewer than offered; callers advance by
// that number and offer the rest again.
std::uint32_t Write(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                    std::span<const std::uint8_t> data) {
  return node.Drive(conn, [&](tcp::Machine& m, Clock::time_point now, tcp::Outbox& out) {
    return m.Write(data, now, out);
  });
}

// The span is a view of Scratch, valid only until the next Read on any stream. An empty one means
// nothing could be read.
std::span<const std::uint8_t> Read(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  std::array<std::uint8_t, 64 * 1024>& buf = Scratch();
  const std::uint32_t n = node.Drive(
      conn, [&](tcp::Machine& m, Clock::time_point, tcp::Outbox& out) { return m.Read(buf, out); });
  return std::span<const std::uint8_t>(buf.data(), n);
}

// Nothing more will come: the peer closed and all was read, or the connection is gone.
bool Ended(const tcp::Machine& m) {
  // The unread bytes are checked first, so data that came before a close or a reset is still read
  // and counted.
  return m.UnreadBytes() == 0 &&
         (m.InputEnded() || m.WasReset() || m.State() == tcp::SocketState::Closed);
}

std::string Endpoint(std::uint32_t addr) {
  return util::Addr::V4(addr).String();
}

// ---- server ---------------------------------------------------------------------------------

class PerfServer;

// One test a client runs against the server: its streams, counted together.
struct ServerTest {
  std::string Client;
  // Taken from the header of the first stream to join; a foreign stream makes a test of one.
  std::uint16_t Expected = 1;
  // Finished cannot pass Joined, as a stream joins before it ends. With 4 expected, Joined 2 and
  // Finished 2 mean that two streams are still missing.
  int Joined = 0;
  int Finished = 0;
  Clock::time_point Start;
  // Moved on by each stream that ends, so the wait for missing streams does not lower the reported
  // bitrate.
  Clock::time_point End;
  double Bytes = 0;
  double ReportedBytes = 0;  // at the last interval line
  int Intervals = 0;         // reported so far
  util::EventLoop::TimerId Tick = 0;
  util::EventLoop::TimerId Grace = 0;
  struct Stream {
    int Sid;
    double Bytes = 0;
  };
  std::vector<Stream> Streams;
};

// Held by shared pointers: the accepting task and the step of each open stream keep it alive,
// while its timers hold weak ones. Its tests are touched on the loop only and so need no lock.
class PerfServer : public std::enable_shared_from_this<PerfServer> {
 public:
  PerfServer(tcp::NodeInfo& node, Clock::duration interval) : node_(node), interval_(interval) {}

  // On the loop: serves one accepted connection.
  void Adopt(const std::shared_ptr<VTCPConn>& conn) {
    // A client that vanishes without a word must not keep its test open for ever.
    node_.Drive(conn, [](tcp::Machine& m, Clock::time_point now, tcp::Outbox&) {
      m.SetKeepAlive(true, now);
    });
    // The state belongs to the step that captures it, and goes when the step does.
    auto stream = std::make_shared<StreamState>();
    std::shared_ptr<PerfServer> self = shared_from_this();
    tcp::ServeOnLoop(node_, conn, [self, conn, stream] { return self->Serve(conn, *stream); });
  }

 private:
  struct StreamState {
    std::array<std::uint8_t, kPerfHeaderLen> Header{};
    std::size_t HeaderHave = 0;
    // Null until the header is complete or the stream has ended without one.
    std::shared_ptr<ServerTest> Test;
    // The order of joining, which need not be the index in the client's header.
    std::size_t Index = 0;  // in the test's streams
    double Bytes = 0;
  };

  // Reads what has arrived, first into the header and then as counted data. Returns false while
  // more may come, and true once the stream is answered, closed and entered in its test.
  bool Serve(const std::shared_ptr<VTCPConn>& conn, StreamState& s) {
    tcp::Machine& m = conn->M;
    while (m.UnreadBytes() != 0) {
      std::span<const std::uint8_t> got = Read(node_, conn);
      if (got.empty()) break;
      if (!s.Test) {
        // A header may come in pieces, or together with data. If 5 bytes come first and 1000
        // later, the second read gives 7 to the header and leaves 993 to count as data.
        const std::size_t take = std::min(kPerfHeaderLen - s.HeaderHave, got.size());
        std::copy_n(got.begin(), take, s.Header.begin() + s.HeaderHave);
        s.HeaderHave += take;
        got = got.subspan(take);
        if (s.HeaderHave < kPerfHeaderLen) continue;
        Join(conn, s);
      }
      Count(s, static_cast<double>(got.size()));
    }
    if (!Ended(m)) return false;
    if (!s.Test) {  // ended before a whole header: a stream of its own
      Join(conn, s);
      Count(s, 0);
    }
    if (m.PeerFinished() && !m.WasReset()) {
      // The count answers the client's close; it fits, as nothing else was written.
      std::array<std::uint8_t, kPerfCountLen> count{};
      const auto bytes = static_cast<std::uint64_t>(s.Bytes);
      // The count goes as two big-endian halves, high one first, and the client's Finish joins
      // them again. A double holds whole numbers exactly up to 2^53, more than the 2^50 bytes that
      // -n allows.
      util::StoreBE32(count.data(), static_cast<std::uint32_t>(bytes >> 32));
      util::StoreBE32(count.data() + 4, static_cast<std::uint32_t>(bytes));
      Write(node_, conn, count);
    }
    tcp::VCloseConn(node_, conn);
    StreamEnded(s);
    return true;
  }

  // The stream's header is complete (or never will be): it joins its test.
  void Join(const std::shared_ptr<VTCPConn>& conn, StreamState& s) {
    PerfHeader h;
    const std::uint32_t client = conn->Identifier().RemoteIPAddress;
    // The length is checked first because DecodePerfHeader reads all 12 bytes. When it fails, h
    // may be partly filled, so its fields are used only if `ours` is true.
    const bool ours = s.HeaderHave == kPerfHeaderLen && DecodePerfHeader(s.Header.data(), h);
    // The client's address is part of the key, so two clients that drew the same number stay
    // apart. A missing key is inserted as a null pointer, which is how a fresh test is recognised.
    std::shared_ptr<ServerTest>& test = tests_[{client, ours ? h.Test : next_foreign_++}];
    const bool fresh = !test;
    if (fresh) {
      test = std::make_shared<ServerTest>();
      test->Client = Endpoint(client);
      test->Expected = ours ? h.Streams : 1;
      // Must be set before ArmTick, which counts its deadlines from Start.
      test->Start = node_.Loop->Now();
      util::Printf("perf: test from %s, %d stream%s\n", test->Client.c_str(), test->Expected,
                   test->Expected == 1 ? "" : "s");
      ArmTick(test);
    }
    s.Test = test;
    // Taken before the push, so it is the place the new entry will get.
    s.Index = test->Streams.size();
    test->Streams.push_back({conn->SID});
    ++test->Joined;
    // Bytes that came with a foreign stream's would-be header are data.
    if (!ours) Count(s, static_cast<double>(s.HeaderHave));
  }

  void Count(StreamState& s, double bytes) {
    s.Bytes += bytes;
    s.Test->Bytes += bytes;
    s.Test->Streams[s.Index].Bytes += bytes;
  }

  // Deadlines count from Start, not from the last tick, so lateness does not add up: with an
  // interval of 1 s and 2 lines reported, the next is due at Start + 3 s. The weak pointers let a
  // reported test go even if its timer is still pending.
  void ArmTick(const std::shared_ptr<ServerTest>& test) {
    std::weak_ptr<ServerTest> weak = test;
    std::weak_ptr<PerfServer> server = weak_from_this();
    test->Tick = node_.Loop->At(test->Start + interval_ * (test->Intervals + 1), [weak, server] {
      auto t = weak.lock();
      if (auto s = server.lock(); s && t) s->Tick(t);
    });
  }

  void Tick(const std::shared_ptr<ServerTest>& t) {
    const double from = Seconds(interval_ * t->Intervals);
    // The increment comes between the two times: with an interval of 1 s and Intervals at 2, the
    // line covers 2 to 3 s, and ArmTick then aims at 4 s.
    const double to = Seconds(interval_ * ++t->Intervals);
    util::Print(IntervalLine(t->Expected == 1 ? t->Streams[0].Sid : -1, from, to,
                             t->Bytes - t->ReportedBytes) +
                "\n");
    t->ReportedBytes = t->Bytes;
    ArmTick(t);
  }

  // With 4 streams expected, the fourth end reports at once. If 3 joined and 2 ended, nothing
  // happens, as the third will come here too. If 2 joined and both ended, a timer gives the
  // missing ones kMissingStreamWait to appear.
  void StreamEnded(StreamState& s) {
    std::shared_ptr<ServerTest> t = s.Test;
    ++t->Finished;
    t->End = node_.Loop->Now();
    if (t->Finished >= t->Expected) return Report(t);
    if (t->Finished == t->Joined) {
      if (t->Grace != 0) node_.Loop->Cancel(t->Grace);
      std::weak_ptr<ServerTest> weak = t;
      std::weak_ptr<PerfServer> server = weak_from_this();
      t->Grace = node_.Loop->After(kMissingStreamWait, [weak, server] {
        auto locked = weak.lock();
        auto s = server.lock();
        // Checked again because a stream may have joined during the wait. Joined is then ahead of
        // Finished, and that stream's own end decides when to report.
        if (s && locked && locked->Finished == locked->Joined) s->Report(locked);
      });
    }
  }

  void Report(const std::shared_ptr<ServerTest>& t) {
    node_.Loop->Cancel(t->Tick);
    if (t->Grace != 0) node_.Loop->Cancel(t->Grace);
    // From the first stream's joining to the last one's end, and used for every line, so the
    // streams' bitrates add up to that of the sum.
    const double secs = Seconds(t->End - t->Start);
    std::string text = kRule;
    text += "[ ID] Interval           Transfer     Bitrate\n";
    for (const ServerTest::Stream& st : t->Streams) {
      text += IntervalLine(st.Sid, 0, secs, st.Bytes) + "  receiver\n";
    }
    if (t->Streams.size() > 1) text += IntervalLine(-1, 0, secs, t->Bytes) + "  receiver\n";
    text += util::Sprintf(
        "perf: received %.0f bytes from %s in %.3f s: %.2f Mbit/s, %zu of %d "
        "streams\n",
        t->Bytes, t->Client.c_str(), secs, Mbps(t->Bytes, secs), t->Streams.size(), t->Expected);
    util::Print(text);
    // A test does not know its key, so it is found by its pointer. Once it is erased, a late
    // stream with the same number starts a new test.
    for (auto it = tests_.begin(); it != tests_.end(); ++it) {
      if (it->second == t) {
        tests_.erase(it);
        break;
      }
    }
  }

  tcp::NodeInfo& node_;
  const Clock::duration interval_;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::shared_ptr<ServerTest>> tests_;
  std::uint64_t next_foreign_ = std::uint64_t{1} << 32;  // keys no client's test number takes
};

// Returns as soon as the listener is open; the server then lives on in the accepting task and in
// the streams' steps.
util::Result<void> StartServer(tcp::NodeInfo& node, std::uint16_t port, Clock::duration interval) {
  const auto listener = tcp::VListen(port, node);
  if (!listener) {
    util::Print("perf: " + listener.error().Text() + "\n");
    return {};
  }
  auto server = std::make_shared<PerfServer>(node, interval);
  util::Printf("perf: server listening on port %d (socket %d; cl %d ends it)\n", port,
               (*listener)->SID, (*listener)->SID);
  // Accepting waits for clients: the one task of a server, as every listener of the shell has.
  std::thread([&node, l = *listener, server] {
    for (;;) {
      const util::Result<std::shared_ptr<VTCPConn>> conn = tcp::VAccept(node, l);
      if (!conn) {
        // Closing the listener ends only the accepting: streams already adopted hold the server
        // themselves and run to their end.
        if (conn.error() == tcp::ErrConnectionClosed) return;
        continue;
      }
      node.OnLoop([&] { server->Adopt(*conn); });
    }
  }).detach();
  return {};
}

// ---- client ---------------------------------------------------------------------------------

struct ClientOptions {
  std::string Address;
  std::uint16_t Port = 0;
  Clock::duration Time = 10s;
  long long Bytes = 0;  // 0: for Time
  int Streams = 1;
  Clock::duration Interval = 1s;
  tcp::CongestionControl Cc = tcp::CongestionControl::None;
};

// Belongs to the loop once Start has run. Its steps and timers share ownership of it, so Finish
// has to cancel the timers and close the streams for it to be freed.
class PerfClient : public std::enable_shared_from_this<PerfClient> {
 public:
  PerfClient(tcp::NodeInfo& node, ClientOptions opts, std::vector<std::shared_ptr<VTCPConn>> conns,
             util::EventLoop::Completion& done)
      : node_(node), opts_(std::move(opts)), done_(done) {
    // A random number lets the server tell this client's tests apart, and all streams of one test
    // carry the same.
    const auto test = static_cast<std::uint32_t>(std::random_device{}());
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Stream s;
      s.Conn = conns[i];
      EncodePerfHeader(
          {test, static_cast<std::uint16_t>(conns.size()), static_cast<std::uint16_t>(i)},
          s.Header.data());
      if (opts_.Bytes != 0) {  // split evenly, the first streams taking the rest
        const auto n = static_cast<long long>(conns.size());
        // 10 bytes over 4 streams give 3, 3, 2 and 2. With fewer bytes than streams some limits
        // are 0, and such a stream sends its header alone.
        s.Limit = opts_.Bytes / n + (static_cast<long long>(i) < opts_.Bytes % n ? 1 : 0);
      }
      streams_.push_back(std::move(s));
    }
  }

  void Start() {
    start_ = node_.Loop->Now();
    util::Print("[ ID] Interval           Transfer     Bitrate         Retr\n");
    std::shared_ptr<PerfClient> self = shared_from_this();
    // Only a timed test needs this timer; with a byte count each stream stops itself in Serve at
    // its Limit.
    if (opts_.Bytes == 0) {
      stop_timer_ = node_.Loop->At(start_ + opts_.Time, [self] {
        self->stop_timer_ = 0;
        self->StopAll();
      });
    }
    tick_ = node_.Loop->At(start_ + opts_.Interval, [self] { self->Tick(); });
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      tcp::ServeOnLoop(node_, streams_[i].Conn, [self, i] { return self->Serve(i); });
    }
  }

  // The first interrupt stops the sending; a second one gives up waiting for the server.
  void Interrupt() {
    if (!stopped_) return StopAll();
    Finish();
  }

 private:
  struct Stream {
    std::shared_ptr<VTCPConn> Conn;
    std::array<std::uint8_t, kPerfHeaderLen> Header{};
    std::size_t HeaderSent = 0;
    long long Limit = -1;  // data bytes; -1 for the test's time
    long long Written = 0;
    bool Stopped = false;
    bool Done = false;
    // When the send buffer was first seen empty after the stop or the end; Finish takes the latest
    // of these as the end of the sending.
    std::optional<Clock::time_point> AllAcked;
    std::array<std::uint8_t, kPerfCountLen> Count{};
    std::size_t CountHave = 0;
    double ReportedAcked = 0;
    std::uint64_t ReportedResent = 0;
  };

  // Data bytes the peer acknowledged so far.
  static double Acked(const Stream& s) {
    // With the 12 header bytes sent, 1000 written and 300 unacknowledged, 1012 - 300 - 12 gives
    // 700. While the header itself is unacknowledged the result would be negative, hence the floor
    // of 0.
    const double queued = static_cast<double>(s.HeaderSent) + static_cast<double>(s.Written);
    const double unacked = s.Conn->M.SendBufferUsed();
    return std::max(0.0, queued - unacked - static_cast<double>(s.HeaderSent));
  }

  // Fills the send buffer, notes when it has drained, collects the server's count and closes at
  // the end. The last stream to get there calls Finish.
  bool Serve(std::size_t i) {
    Stream& s = streams_[i];
    tcp::Machine& m = s.Conn->M;
    if (finished_) {
      tcp::VCloseConn(node_, s.Conn);
      return true;
    }
    // Goes on until the machine takes no more. The breaks on 0 bytes taken keep the loop from
    // spinning and leave the rest to a later call.
    while (!s.Stopped && m.OutputOpen() && m.FreeSendRoom() != 0) {
      if (s.HeaderSent < kPerfHeaderLen) {
        const std::uint32_t took = Write(node_, s.Conn, std::span(s.Header).subspan(s.HeaderSent));
        if (took == 0) break;
        s.HeaderSent += took;
        continue;
      }
      std::size_t n = Scratch().size();
      // With a Limit of 1000 and 900 written, n is 100; at 1000 it is 0, and the stream stops.
      // Without a Limit n stays at the size of the buffer.
      if (s.Limit >= 0) n = static_cast<std::size_t>(std::min<long long>(n, s.Limit - s.Written));
      if (n == 0) {
        Stop(s);
        break;
      }
      // The data is whatever the buffer holds, as the server counts the bytes and does not look at
      // them.
      const std::uint32_t took = Write(node_, s.Conn, std::span(Scratch()).first(n));
      if (took == 0) break;
      s.Written += took;
    }
    // Asked only after the stop, since the buffer may also run empty for a moment in the middle of
    // sending.
    if (s.Stopped && !s.AllAcked && m.SendBufferUsed() == 0) s.AllAcked = node_.Loop->Now();
    while (m.UnreadBytes() != 0) {
      const std::span<const std::uint8_t> got = Read(node_, s.Conn);
      if (got.empty()) break;
      // Bytes past the 8 of the count are still read but dropped; left unread, they would keep
      // Ended from turning true.
      const std::size_t take = std::min(kPerfCountLen - s.CountHave, got.size());
      std::copy_n(got.begin(), take, s.Count.begin() + s.CountHave);
      s.CountHave += take;
    }
    if (!Ended(m)) return false;
    if (!s.AllAcked && m.SendBufferUsed() == 0) s.AllAcked = node_.Loop->Now();
    tcp::VCloseConn(node_, s.Conn);
    // Set before the check below, so that the last stream counts itself.
    s.Done = true;
    if (std::all_of(streams_.begin(), streams_.end(), [](const Stream& x) { return x.Done; })) {
      Finish();
    }
    return true;
  }

  void Stop(Stream& s) {
    if (s.Stopped) return;
    s.Stopped = true;
    // Closes the sending side only: the server answers this close with its count, which must still
    // be read.
    tcp::VShutdown(node_, s.Conn, tcp::kShutdownWrite);
  }

  // Ends the sending on all streams, at the end of the time or at an interrupt, and bounds the
  // wait for the counts. Streams already stopped at their Limit are passed over.
  void StopAll() {
    if (stopped_) return;
    stopped_ = true;
    for (Stream& s : streams_) Stop(s);
    std::shared_ptr<PerfClient> self = shared_from_this();
    give_up_ = node_.Loop->After(kCountWait, [self] {
      // Cleared first, so that Finish does not cancel the timer it is called from.
      self->give_up_ = 0;
      self->Finish();
    });
  }

  void Tick() {
    if (finished_) return;
    const double from = Seconds(opts_.Interval * intervals_);
    const double to = Seconds(opts_.Interval * ++intervals_);
    double sum = 0;
    std::uint64_t resent = 0;
    std::string text;
    for (Stream& s : streams_) {
      const double acked = Acked(s);
      // The machine keeps a running total, so the interval's share is the difference from the last
      // one reported.
      const std::uint64_t r = s.Conn->M.Data().SegmentsResent;
      if (streams_.size() == 1) {
        text += util::Sprintf("%s  %4llu\n",
                              IntervalLine(s.Conn->SID, from, to, acked - s.ReportedAcked).c_str(),
                              static_cast<unsigned long long>(r - s.ReportedResent));
      }
      sum += acked - s.ReportedAcked;
      resent += r - s.ReportedResent;
      s.ReportedAcked = acked;
      s.ReportedResent = r;
    }
    if (streams_.size() > 1) {
      text += util::Sprintf("%s  %4llu\n", IntervalLine(-1, from, to, sum).c_str(),
                            static_cast<unsigned long long>(resent));
    }
    util::Print(text);
    // Once StopAll has run and all data is acknowledged, the lines cease while the counts are
    // awaited. Streams that stop at their own Limit leave stopped_ false, so there the lines go on
    // until Finish.
    if (!stopped_ || std::any_of(streams_.begin(), streams_.end(),
                                 [](const Stream& s) { return !s.AllAcked && !s.Done; })) {
      std::shared_ptr<PerfClient> self = shared_from_this();
      tick_ = node_.Loop->At(start_ + opts_.Interval * (intervals_ + 1), [self] { self->Tick(); });
    } else {
      tick_ = 0;
    }
  }

  // Reached from the last stream's end, from the timer that gives up and from a second interrupt.
  // The flag lets only the first of them report and complete done_.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    for (util::EventLoop::TimerId* t : {&tick_, &stop_timer_, &give_up_}) {
      if (*t != 0) node_.Loop->Cancel(*t);
      *t = 0;
    }
    // Streams still open are closed: their steps then end, and with them what they hold.
    for (const Stream& s : streams_) {
      if (!s.Done) tcp::VCloseConn(node_, s.Conn);
    }
    Clock::time_point last = start_;
    double sent = 0;
    double received = 0;
    bool all_counted = true;
    std::uint64_t resent = 0;
    for (const Stream& s : streams_) {
      // A stream whose data was not all acknowledged stretches the time to now.
      last = std::max(last, s.AllAcked.value_or(node_.Loop->Now()));
      sent += static_cast<double>(s.Written);
      resent += s.Conn->M.Data().SegmentsResent;
    }
    const double secs = Seconds(last - start_);
    std::string text = kRule;
    text += "[ ID] Interval           Transfer     Bitrate         Retr\n";
    for (const Stream& s : streams_) {
      const double w = static_cast<double>(s.Written);
      text += util::Sprintf("%s  %4llu  sender\n", IntervalLine(s.Conn->SID, 0, secs, w).c_str(),
                            static_cast<unsigned long long>(s.Conn->M.Data().SegmentsResent));
      // An incomplete count is left out, and a single one is enough to suppress the received
      // total, which would otherwise be too low.
      if (s.CountHave == kPerfCountLen) {
        // The first word is the high half: 5000000000 bytes arrive as 1 and 705032704.
        const double got =
            static_cast<double>((std::uint64_t{util::LoadBE32(s.Count.data())} << 32) |
                                util::LoadBE32(s.Count.data() + 4));
        received += got;
        text += IntervalLine(s.Conn->SID, 0, secs, got) + "        receiver\n";
      } else {
        all_counted = false;
      }
    }
    if (streams_.size() > 1) {
      text += util::Sprintf("%s  %4llu  sender\n", IntervalLine(-1, 0, secs, sent).c_str(),
                            static_cast<unsigned long long>(resent));
      if (all_counted) text += IntervalLine(-1, 0, secs, received) + "        receiver\n";
    }
    text += util::Sprintf("perf: sent %.0f bytes in %.3f s: %.2f Mbit/s, %llu retransmissions; ",
                          sent, secs, Mbps(sent, secs), static_cast<unsigned long long>(resent));
    text += all_counted ? util::Sprintf("the server received %.0f bytes\n", received)
                        : std::string("the server's count did not come\n");
    util::Print(text);
    // Has to stay last: it releases RunClient, and done_ refers to a local variable there.
    node_.Loop->Complete(done_);
  }

  tcp::NodeInfo& node_;
  const ClientOptions opts_;
  util::EventLoop::Completion& done_;
  std::vector<Stream> streams_;
  Clock::time_point start_;
  int intervals_ = 0;  // reported so far
  // Set by StopAll alone; a stream that reaches its Limit sets just its own Stopped.
  bool stopped_ = false;
  bool finished_ = false;
  util::EventLoop::TimerId tick_ = 0;
  util::EventLoop::TimerId stop_timer_ = 0;
  util::EventLoop::TimerId give_up_ = 0;
};

// Connects the streams one after another, then blocks the shell until the client completes. One
// failed connection ends the test, and those already made are reset.
util::Result<void> RunClient(tcp::NodeInfo& node, const ClientOptions& opts) {
  util::Printf("Connecting to host %s, port %d\n", opts.Address.c_str(), opts.Port);
  std::vector<std::shared_ptr<VTCPConn>> conns;
  for (int i = 0; i < opts.Streams; ++i) {
    const util::Result<std::uint16_t> sid = tcp::VConnect(opts.Address, opts.Port, node);
    // The connection may be gone again by the time it is looked up; that is reported as a closed
    // connection.
    std::shared_ptr<VTCPConn> conn = sid ? node.Inspect(*sid).Conn : nullptr;
    if (!conn) {
      util::Print("perf: connect: " + (sid ? tcp::ErrConnectionClosed : sid.error()).Text() + "\n");
      for (const auto& c : conns) tcp::ResetConnection(node, c);
      return {};
    }
    const tcp::SocketIdentifier& id = conn->Identifier();
    util::Printf("[%3d] local %s port %d connected to %s port %d\n", conn->SID,
                 Endpoint(id.LocalIPAddress).c_str(), id.LocalPort,
                 Endpoint(id.RemoteIPAddress).c_str(), id.RemotePort);
    const tcp::CongestionControl cc = opts.Cc;
    node.Drive(conn, [cc](tcp::Machine& m, Clock::time_point, tcp::Outbox&) {
      m.SetCongestionControl(cc);
    });
    conns.push_back(std::move(conn));
  }
  util::EventLoop::Completion done;
  auto client = std::make_shared<PerfClient>(node, opts, std::move(conns), done);
  // Started on the loop, which owns the client's state, and before the interrupt key is taken
  // over, so Interrupt finds a client that is running.
  node.Loop->Call([&client] { client->Start(); });
  InterruptScope scope(*node.Loop, [client] { client->Interrupt(); });
  done.Wait();
  return {};
}

}  // namespace

util::Result<void> PerfCommand(tcp::NodeInfo& node, const std::vector<std::string>& args) {
  ToolOptions opts("perf", args, "stniPC");
  const auto interval = opts.Seconds('i', 1.0, 0.1, 3600);
  if (opts.Has('s')) {
    const auto port = opts.Integer('s', 0, 0, 65535);
    if (!opts.Error().empty() || !opts.Plain().empty() || !port || !interval) {
      util::Print((opts.Error().empty() ? "" : opts.Error() + "\n") + kUsage);
      return {};
    }
    return StartServer(node, static_cast<std::uint16_t>(*port), *interval);
  }
  ClientOptions c;
  const auto time = opts.Seconds('t', 10.0, 0.1, 86400);
  // The default of 0 lies below the smallest value that can be typed, so 0 is free to mean a timed
  // test.
  const auto bytes = opts.Integer('n', 0, 1, std::int64_t{1} << 50);
  const auto streams = opts.Integer('P', 1, 1, kMaxStreams);
  const bool cc_known = !opts.Has('C') || opts.Text('C') == "tahoe";
  c.Cc = tcp::CongestionControlFromName(opts.Text('C'));
  std::optional<long long> port;
  // The second word is looked at only once there are known to be exactly two.
  if (opts.Error().empty() && opts.Plain().size() == 2) {
    port = opts.IntegerWord(opts.Plain()[1], 0, 65535);
  }
  // Each bad value leaves an empty optional, and all of them end in the usage text. -t and -n
  // exclude each other, as a test ends either by time or by bytes.
  if (!opts.Error().empty() || opts.Plain().size() != 2 || !port || !time || !bytes || !streams ||
      !interval || !cc_known || (opts.Has('t') && opts.Has('n'))) {
    util::Print((opts.Error().empty() ? "" : opts.Error() + "\n") + kUsage);
    return {};
  }
  const util::Result<util::Addr> dest = util::Addr::Parse(opts.Plain()[0]);
  if (!dest || !dest->Unmap().Is4()) {
    util::Printf("perf: %s: Name or service not known\n", opts.Plain()[0].c_str());
    return {};
  }
  // Without a route the handshake would only fail after all its retries.
  if (node.Api != nullptr) {
    if (const util::Result<util::Addr> src = node.Api->GetSourceAddrForDest(dest->Unmap()); !src) {
      util::Print("perf: connect: Network is unreachable (" + src.error().Text() + ")\n");
      return {};
    }
  }
  c.Address = opts.Plain()[0];
  c.Port = static_cast<std::uint16_t>(*port);
  c.Time = *time;
  c.Bytes = *bytes;
  c.Streams = static_cast<int>(*streams);
  c.Interval = *interval;
  return RunClient(node, c);
}

// The command keeps a reference to the node, which must outlive its registration.
void RegisterPerfCommands(Repl& repl, tcp::NodeInfo& node) {
  repl.RegisterCommand(
      "perf", [&node](const std::vector<std::string>& a) { return PerfCommand(node, a); },
      "Measure TCP throughput between nodes");
}

}  // namespace shell

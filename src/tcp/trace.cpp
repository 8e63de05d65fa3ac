/*
 * Writes a connection's sender state as CSV rows. Open creates the file and its header, Record
 * gathers the current values into an array and prints them if they differ from the last row
 * written, and the destructor closes the file. Both kinds of sender fill the same columns.
 */
#include "tcp/trace.hpp"

#include <cstdlib>

#include "tcp/sack_scoreboard.hpp"
#include "tcp/standard_sender.hpp"
#include "util/netaddr.hpp"

namespace tcp {

namespace {

// The order must match the array in Record: after time_s, column i is v[i], from state at 0 to
// retransmits at 9.
constexpr const char* kHeader =
    "time_s,state,cwnd,ssthresh,srtt_us,rttvar_us,rto_us,in_flight,peer_window,sacked,"
    "retransmits\n";

// Fractions are cut off: 1999 ns becomes 1.
std::int64_t Micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

std::unique_ptr<ConnectionTrace> ConnectionTrace::Open(const SocketIdentifier& id,
                                                       std::uint16_t sid) {
  const char* dir = std::getenv("IPNODE_TCP_TRACE");
  if (dir == nullptr || *dir == '\0') return nullptr;
  // The SID keeps apart the files of successive connections with the same ports and peer, as
  // opening with "w" empties an existing file.
  const std::string path = std::string(dir) + "/tcp-" + std::to_string(id.LocalPort) + "-" +
                           util::Addr::V4(id.RemoteIPAddress).String() + "-" +
                           std::to_string(id.RemotePort) + "-" + std::to_string(sid) + ".csv";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return nullptr;
  // A row at a time: the trace of a node that is killed is whole up to its end.
  std::setvbuf(f, nullptr, _IOLBF, 4096);
  std::fputs(kHeader, f);
  return std::unique_ptr<ConnectionTrace>(new ConnectionTrace(f));
}

ConnectionTrace::~ConnectionTrace() {
  std::fclose(file_);
}

void ConnectionTrace::Record(const MachineData& c, util::Clock::time_point now) {
  std::array<std::int64_t, 10> v{};
  v[0] = static_cast<std::int64_t>(c.State);
  if (c.Standard()) {
    const Rfc6298Rto& r = c.Std.Rto;
    v[1] = c.Std.Rule ? c.Std.Rule->Cwnd() : 0;
    v[2] = c.Std.Rule ? c.Std.Rule->Ssthresh() : 0;
    v[3] = Micros(r.Srtt());
    v[4] = Micros(r.RttVar());
    v[5] = Micros(r.Rto());
    v[6] = InFlightEstimate(c);
    v[8] = SackScoreboard::SackedBytes(c.SentSegments);
    v[9] = c.Std.Retransmits;
  } else {
    // This branch leaves v[4] and v[8] unset, so rttvar_us and sacked stay 0 here.
    v[1] = c.Cc.On() ? c.Cc.Cwnd() : 0;
    v[2] = c.Cc.On() ? c.Cc.Ssthresh() : 0;
    v[3] = Micros(c.Rtt.Srtt());
    v[5] = Micros(c.Rtt.Rto(c.RetransmissionCount));
    v[6] = c.InFlightBytes();
    v[9] = c.RetransmissionCount - 1;
  }
  v[7] = c.SndWnd;
  // any_ makes sure the first row is written even if its values are all zero and so equal the
  // initial last_.
  if (any_ && v == last_) return;
  // Times count from the first row, which therefore reads 0.000000.
  if (!any_) start_ = now;
  any_ = true;
  last_ = v;
  std::fprintf(file_, "%.6f,%s", std::chrono::duration<double>(now - start_).count(),
               StateName(c.State));
  // Starts at 1 because v[0], the state, was already printed by name.
  for (std::size_t i = 1; i < v.size(); ++i)
    std::fprintf(file_, ",%lld", static_cast<long long>(v[i]));
  std::fputc('\n', file_);
}

}  // namespace tcp

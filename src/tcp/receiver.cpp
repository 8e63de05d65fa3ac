#include "tcp/receiver.hpp"

#include <algorithm>

namespace tcp {

namespace {

// Copies in-order data at RcvNxt, then whatever held data it makes contiguous; nothing goes past
// right_edge.
void PlaceInOrder(MachineData& c, const wire::TcpPacket& seg, Seq right_edge) {
  auto place = [&c](std::span<const std::uint8_t> bytes, Seq at) {
    c.ReceiveBuffer.Put(bytes, at, c.LastByteRead + 1);
  };
  const std::uint32_t from = c.RcvNxt - Seq(seg.Header.SeqNum);
  const std::uint32_t n = std::min<std::uint32_t>(
      static_cast<std::uint32_t>(seg.Payload.size()) - from, right_edge - c.RcvNxt);
  place(seg.Payload.subspan(from, n), c.RcvNxt);
  c.RcvNxt = c.EarlyArrivals.TakeFrom(c.RcvNxt + n, right_edge, place);
}

}  // namespace

bool TakeData(MachineData& c, const wire::TcpPacket& seg, Outbox& out) {
  const std::uint32_t n = static_cast<std::uint32_t>(seg.Payload.size());
  const Seq a = c.RcvNxt;
  const Seq s(seg.Header.SeqNum);
  if (n == 0) return s < a;
  if (c.PeerFinReceived) return true;  // nothing follows the peer's FIN
  const std::uint32_t w = c.RcvWnd();
  const Seq last = s + (n - 1);
  // RFC 9293 3.10.7.4, the first check: its first or its last byte lies in [a, a + w).
  const bool acceptable = s - a < w || last - a < w;
  if (acceptable) {
    if (a < s) {
      // A copy: the arriving buffer may hold many datagrams, and the range can stay a while.
      c.EarlyArrivals.Insert(s, seg.Payload, nullptr, a + w);
      if (c.Standard()) {
        const auto [first, end] = c.EarlyArrivals.RunAround(s);
        if (first != end) c.Std.Blocks.Arrived({first.Raw(), end.Raw()});
      }
    } else {
      PlaceInOrder(c, seg, a + w);
      if (c.Standard()) c.Std.Blocks.Acknowledged(c.RcvNxt);
      if (c.RcvNxt != a) out.Wake = true;
    }
  }
  return true;
}

}  // namespace tcp

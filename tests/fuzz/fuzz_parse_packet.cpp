// libFuzzer entry: ParsePacket on arbitrary datagrams. Whatever it accepts must lie inside the
// datagram and survive a marshal/parse round trip unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "ip/packet.hpp"
#include "util/logging.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_trap();
  (void)what;
}

bool Init() {
  // The warning lines are formatted as in the node, then discarded.
  util::slog::SetLevel(util::kLevelDebug);
  util::flog::SetLevel(util::flog::Level::Debug);
  util::slog::SetSink([](const std::string&) {});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialized = Init();
  (void)initialized;
  // The reader hands over at most one 1500-byte buffer.
  if (size > 1500) size = 1500;
  const std::span<const std::uint8_t> bytes(data, size);
  auto parsed = ip::ParsePacket(nullptr, bytes, nullptr);
  if (!parsed) return 0;
  const auto& packet = *parsed;
  const auto& h = packet->Header;
  if (h.Len < 20 || static_cast<std::size_t>(h.Len) > size) Fail("header length");
  if (packet->Payload.data() != data + h.Len) Fail("payload start");
  if (h.Len + packet->Payload.size() > size) Fail("payload end");
  if (static_cast<int>(packet->Payload.size()) > h.TotalLen - h.Len) Fail("payload beyond total");

  // Round trip: what the node would forward parses back to the same packet.
  std::vector<std::uint8_t> wire(h.WireLen() + packet->Payload.size());
  const auto header = packet->MarshalHeader(wire);
  if (!header) Fail("marshal");
  std::copy(packet->Payload.begin(), packet->Payload.end(),
            wire.begin() + static_cast<std::ptrdiff_t>(*header));
  const auto reparsed = ip::ParsePacket(nullptr, wire, nullptr);
  if (!reparsed) Fail("reparse");
  const auto& again = *reparsed;
  if (again->Header.TTL != h.TTL || again->Header.Protocol != h.Protocol ||
      again->Header.Src != h.Src || again->Header.Dst != h.Dst ||
      again->Header.Options != h.Options ||
      !std::equal(again->Payload.begin(), again->Payload.end(), packet->Payload.begin(),
                  packet->Payload.end())) {
    Fail("round trip");
  }
  return 0;
}

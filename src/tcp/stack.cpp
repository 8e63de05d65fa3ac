#include "tcp/stack.hpp"

#include "ip/stack.hpp"
#include "tcp/demux.hpp"
#include "tcp/isn_generator.hpp"

namespace tcp {

namespace {
constexpr std::uint8_t kProtocolTCP = 6;
}

util::Result<std::unique_ptr<Stack>> Stack::Start(ip::IPStack& ip) {
  if (util::Result<void> started = tcp::StartISNClock(ip.Loop().Now()); !started) {
    return util::Unexpected(started.error());
  }
  return std::unique_ptr<Stack>(new Stack(ip));
}

Stack::Stack(ip::IPStack& ip) : node_(tcp::MakeNodeInfo(&ip)) {
  ip.RegisterHandler(kProtocolTCP, [node = node_.get()](ip::IPPacket& packet) {
    tcp::TCPPacketHandler(packet, *node);
    return util::Result<void>();
  });
}

}  // namespace tcp

#include "ip/icmp_endpoint.hpp"

#include <chrono>
#include <random>
#include <vector>

#include "ip/echo_handler.hpp"
#include "ip/stack.hpp"
#include "util/byteorder.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "wire/icmp_message.hpp"
#include "wire/tcp_segment.hpp"

namespace ip {

namespace {

constexpr auto kWarnEvery = std::chrono::seconds(10);
constexpr std::size_t kWarnedLimit = 4096;

std::string Protocol(int protocol) {
  switch (protocol) {
    case 0:
      return "test";
    case wire::kIcmpProtocol:
      return "icmp";
    case wire::kTcpProtocol:
      return "tcp";
    case 17:
      return "udp";
    default:
      return std::to_string(protocol);
  }
}

}  // namespace

std::string IcmpErrorText(std::uint8_t type, std::uint8_t code) {
  if (type == wire::kTimeExceeded) {
    return code == 0 ? "Time to live exceeded" : "Frag reassembly time exceeded";
  }
  if (type == wire::kDestinationUnreachable) {
    static const char* const texts[] = {
        "Destination Net Unreachable",      "Destination Host Unreachable",
        "Destination Protocol Unreachable", "Destination Port Unreachable",
        "Frag needed and DF set",           "Source Route Failed",
        "Destination Net Unknown",          "Destination Host Unknown"};
    if (code < std::size(texts)) return texts[code];
    return util::Sprintf("Dest Unreachable, Bad Code: %d", code);
  }
  if (type == wire::kSourceQuench) return "Source Quench";
  if (type == wire::kRedirect) return "Redirect";
  if (type == wire::kParameterProblem) return "Parameter problem";
  return util::Sprintf("Bad ICMP type: %d", type);
}

IcmpEndpoint::IcmpEndpoint(IPStack& stack, std::uint8_t tcp_ttl)
    : stack_(stack),
      tcp_ttl_(tcp_ttl),
      next_id_(static_cast<std::uint16_t>(std::random_device{}())) {
  stack.RegisterHandler(wire::kIcmpProtocol, [this](IPPacket& packet) -> util::Result<void> {
    Handle(packet);
    return {};
  });
}

std::uint16_t IcmpEndpoint::Open(Listener listener) {
  while (listeners_.count(next_id_) != 0) ++next_id_;
  const std::uint16_t id = next_id_++;
  listeners_[id] = std::move(listener);
  return id;
}

void IcmpEndpoint::Close(std::uint16_t id) {
  listeners_.erase(id);
}

util::Result<int> IcmpEndpoint::SendEcho(util::Addr destination, std::uint16_t id,
                                         std::uint16_t seq, std::uint8_t ttl,
                                         std::size_t data_len) {
  // The data counts up from 0x10 as iputils' does, so captures look alike.
  std::vector<std::uint8_t> data(data_len);
  for (std::size_t i = 0; i < data_len; ++i) data[i] = static_cast<std::uint8_t>(0x10 + i);
  return stack_.Send(destination, wire::kIcmpProtocol, ttl, wire::EchoRequest(id, seq, data));
}

void IcmpEndpoint::Handle(IPPacket& packet) {
  if (!wire::IsValidIcmp(packet.Payload)) {
    util::flog::Log().Warn("Dropping ICMP message with invalid checksum");
    return;
  }
  const std::optional<wire::IcmpHead> head = wire::ParseIcmpHead(packet.Payload);
  if (head->Type == wire::kEchoRequest) {
    AnswerEchoRequest(stack_, packet);
    return;
  }
  if (head->Type == wire::kEchoReply) {
    auto it = listeners_.find(head->Id);
    if (it == listeners_.end()) return;  // a conversation that has ended
    IcmpAnswer a;
    a.IsReply = true;
    a.From = packet.Header.Src;
    a.Type = head->Type;
    a.Seq = head->Seq;
    a.Ttl = packet.Header.TTL + 1;  // the stack decremented it on delivery
    a.Bytes = packet.Payload.size();
    a.At = stack_.Loop().Now();
    const Listener listener = it->second;  // it may close itself
    listener(a);
    return;
  }
  if (wire::IsIcmpError(head->Type)) TakeError(packet);
}

void IcmpEndpoint::TakeError(const IPPacket& packet) {
  const std::optional<wire::QuotedDatagram> quoted = wire::ParseQuoted(packet.Payload);
  // Only errors about what this node sent concern it.
  if (!quoted || !stack_.IsLocalIP(quoted->Header.Src)) return;
  const std::uint8_t type = packet.Payload[0];
  const std::uint8_t code = packet.Payload[1];
  const wire::IPv4Header& q = quoted->Header;
  if (q.Protocol == wire::kIcmpProtocol) {
    const std::optional<wire::IcmpHead> echo = wire::ParseIcmpHead(quoted->Payload);
    if (echo && echo->Type == wire::kEchoRequest) {
      if (auto it = listeners_.find(echo->Id); it != listeners_.end()) {
        IcmpAnswer a;
        a.From = packet.Header.Src;
        a.Type = type;
        a.Code = code;
        a.Seq = echo->Seq;
        a.Ttl = packet.Header.TTL + 1;
        a.At = stack_.Loop().Now();
        const Listener listener = it->second;
        listener(a);
        return;
      }
    }
  }
  std::uint16_t port = 0;
  if (q.Protocol == wire::kTcpProtocol && quoted->Payload.size() >= 4) {
    port = util::LoadBE16(quoted->Payload.data() + 2);
  }
  Warn(packet, type, code, q.Protocol, q.Dst, q.TTL, port);
}

void IcmpEndpoint::Warn(const IPPacket& error, std::uint8_t type, std::uint8_t code, int protocol,
                        const util::Addr& destination, int ttl, std::uint16_t port) {
  const util::Clock::time_point now = stack_.Loop().Now();
  // Bounded whatever the traffic: forgetting all costs at most one more record each.
  if (warned_.size() >= kWarnedLimit) warned_.clear();
  auto [it, fresh] = warned_.try_emplace({destination, type << 16 | protocol}, now);
  if (!fresh) {
    if (now - it->second < kWarnEvery) return;
    it->second = now;
  }
  const std::string from = error.Header.Src.String();
  const std::string to =
      port != 0 ? destination.String() + ":" + std::to_string(port) : destination.String();
  if (type == wire::kTimeExceeded && code == 0 && protocol == wire::kTcpProtocol) {
    util::slog::Warn(util::Sprintf("TCP segment's time to live ran out on the way: the path is "
                                   "longer than %d hops, the TTL of TCP segments",
                                   tcp_ttl_),
                     {{"from", from}, {"to", to}});
    return;
  }
  util::slog::Warn(
      "ICMP error about the node's traffic: " + IcmpErrorText(type, code),
      {{"from", from}, {"to", to}, {"protocol", Protocol(protocol)}, {"ttl", std::to_string(ttl)}});
}

}  // namespace ip

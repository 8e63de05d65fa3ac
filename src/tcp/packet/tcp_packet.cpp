#include "tcp/packet/tcp_packet.hpp"

#include <cstring>

#include "util/byteorder.hpp"

namespace packet {

namespace {

using util::LoadBE16;
using util::LoadBE32;
using util::StoreBE16;
using util::StoreBE32;

}  // namespace

void EncodeHeader(const TCPHeaderFields& h, std::uint8_t* out) {
  StoreBE16(out, h.SrcPort);
  StoreBE16(out + 2, h.DstPort);
  StoreBE32(out + 4, h.SeqNum);
  StoreBE32(out + 8, h.AckNum);
  out[12] = static_cast<std::uint8_t>((h.DataOffset / 4) << 4);
  out[13] = h.Flags;
  StoreBE16(out + 14, h.WindowSize);
  StoreBE16(out + 16, h.Checksum);
  StoreBE16(out + 18, h.UrgentPointer);
}

std::vector<std::uint8_t> Marshal(const TcpPacket& p) {
  std::vector<std::uint8_t> out(TcpHeaderLen + p.Payload.size());
  EncodeHeader(p.Header, out.data());
  if (!p.Payload.empty()) {
    std::memcpy(out.data() + TcpHeaderLen, p.Payload.data(), p.Payload.size());
  }
  return out;
}

std::optional<TcpPacket> UnmarshalTcpPacket(std::span<const std::uint8_t> bytes,
                                            std::shared_ptr<const void> storage) {
  if (bytes.size() < TcpHeaderLen) return std::nullopt;
  const std::uint8_t* b = bytes.data();
  TcpPacket p;
  p.Header.SrcPort = LoadBE16(b);
  p.Header.DstPort = LoadBE16(b + 2);
  p.Header.SeqNum = LoadBE32(b + 4);
  p.Header.AckNum = LoadBE32(b + 8);
  p.Header.DataOffset = static_cast<std::uint8_t>((b[12] >> 4) * 4);
  p.Header.Flags = b[13];
  p.Header.WindowSize = LoadBE16(b + 14);
  p.Header.Checksum = LoadBE16(b + 16);
  const std::size_t off = p.Header.DataOffset;
  if (off < TcpHeaderLen || off > bytes.size()) return std::nullopt;
  p.Storage = std::move(storage);
  p.Payload = bytes.subspan(off);
  return p;
}

std::uint8_t GenerateFlagForHandshake(std::string_view state) {
  if (state == "SYN_SENT") return SYN;
  if (state == "SYN_RECEIVED") return SYN_ACK;
  if (state == "ESTABLISHED" || state == "CLOSE_WAIT" || state == "TIME_WAIT") return ACK;
  if (state == "FIN_WAIT_1" || state == "LAST_ACK") return FIN_ACK;
  return FIN;
}

TCPHeaderFields ConstructTCPHeader(std::uint16_t src_port, std::uint16_t dst_port,
                                   std::uint32_t seq, std::uint32_t ack, std::string_view state,
                                   std::uint16_t window) {
  TCPHeaderFields h;
  h.SrcPort = src_port;
  h.DstPort = dst_port;
  h.SeqNum = seq;
  h.AckNum = ack;
  h.DataOffset = TcpHeaderLen;
  h.Flags = GenerateFlagForHandshake(state);
  h.WindowSize = window;
  return h;
}

}  // namespace packet

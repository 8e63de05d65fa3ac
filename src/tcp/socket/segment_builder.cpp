#include "tcp/socket/segment_builder.hpp"

#include "tcp/packet/address.hpp"
#include "tcp/packet/checksum.hpp"

namespace tcp::socket {

packet::TcpPacket CreateTCPPacket(const VTCPConn& conn, std::uint32_t seq,
                                  std::span<const std::uint8_t> payload,
                                  std::shared_ptr<const void> storage) {
  const SocketState state = conn.State.load();
  const std::uint32_t ack_n = conn.AckN.load();
  const std::uint32_t ack = state == SocketState::CloseWait ? ack_n + 1 : ack_n;
  const std::uint32_t window = state == SocketState::SynSent
                                   ? conn.BufferSize
                                   : conn.BufferSize - (ack_n - conn.LastByteRead.load()) + 1;
  conn.LastAdvertisedWindow.store(window, std::memory_order_relaxed);
  packet::TcpPacket p;
  p.Header.SrcPort = conn.LocalPort;
  p.Header.DstPort = conn.RemotePort;
  p.Header.SeqNum = seq;
  p.Header.AckNum = ack;
  p.Header.DataOffset = packet::TcpHeaderLen;
  p.Header.Flags = StateFlags(state);
  p.Header.WindowSize = static_cast<std::uint16_t>(window);
  p.Header.Checksum = packet::ComputeTCPChecksum(p.Header, packet::IntToBytes(conn.LocalIPAddress),
                                                 packet::IntToBytes(conn.RemoteIPAddress), payload);
  p.Storage = std::move(storage);
  p.Payload = payload;
  return p;
}

packet::SendPacketRequest MakeSendRequest(const VTCPConn& conn, std::vector<std::uint8_t> bytes) {
  packet::SendPacketRequest r;
  r.Dest = packet::Int2ip(conn.RemoteIPAddress);
  r.Payload = std::move(bytes);
  r.OverwriteSrcAddress = packet::Int2ip(conn.LocalIPAddress);
  return r;
}

void EmitTCPPacket(const VTCPConn& conn, const packet::TcpPacket& p) {
  conn.Emit(MakeSendRequest(conn, packet::Marshal(p)));
}

}  // namespace tcp::socket

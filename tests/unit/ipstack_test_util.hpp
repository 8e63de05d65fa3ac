#pragma once
// Helpers for tests of the IP layer in-process: the test plays the neighbours with plain UDP
// sockets on 127.0.0.1 and sends them datagrams as a neighbour would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ip/stack.hpp"

namespace iptest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline util::Addr A(const char* text) {
  return *util::Addr::Parse(text);
}
inline util::Prefix P(const char* text) {
  return *util::Prefix::Parse(text);
}
inline const util::Addr kLoopback = A("127.0.0.1");

// The packet's wire form as a link sends it: its header (TotalLen and Checksum filled in), then
// its payload.
inline util::Result<Bytes> Wire(ip::IPPacket& p) {
  Bytes out(p.Header.WireLen() + p.Payload.size());
  const util::Result<std::size_t> n = p.MarshalHeader(out);
  if (!n) return util::Unexpected(n.error());
  std::copy(p.Payload.begin(), p.Payload.end(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  return out;
}

// A packet that owns its payload, as one read from a link does.
inline std::unique_ptr<ip::IPPacket> NewPacket(util::Addr src, util::Addr dst, int protocol,
                                               Bytes data) {
  auto owned = std::make_shared<const Bytes>(std::move(data));
  auto p = std::make_unique<ip::IPPacket>(ip::MakePacket(src, dst, protocol, *owned));
  p->Storage = std::move(owned);
  return p;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A neighbour played by the test: one UDP socket on 127.0.0.1.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ~Peer() { close(fd_); }
  util::AddrPort Endpoint() const { return util::AddrPort(kLoopback, PortOf(fd_)); }

  // One datagram, or empty after the timeout.
  Bytes Recv(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    Bytes b(2000);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
  }
  void SendTo(std::uint16_t port, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

 private:
  int fd_ = -1;
};

inline ip::InterfaceConfig If(const char* name, const char* ip, const char* prefix) {
  return {name, A(ip), P(prefix), util::AddrPort(kLoopback, 0)};
}

// A datagram as a neighbour would send it.
inline Bytes Datagram(const char* src, const char* dst, int protocol, int ttl,
                      const std::string& data) {
  auto p = NewPacket(A(src), A(dst), protocol, Bytes(data.begin(), data.end()));
  p->Header.TTL = ttl;
  return Wire(*p).value();
}

// A datagram the stack sent, parsed (a failure fails the test); the payload views `b`.
inline std::unique_ptr<ip::IPPacket> Parse(const Bytes& b) {
  auto p = ip::ParsePacket(nullptr, b, nullptr);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

inline std::uint16_t StackPort(ip::IPStack& s, std::size_t i) {
  return PortOf(s.Interfaces()[i]->Conn);
}

}  // namespace iptest

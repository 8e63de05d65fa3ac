#pragma once
// The node's protocol-1 handler: answers echo requests addressed to it.

namespace ip {
class IPStack;
struct IPPacket;
}  // namespace ip

namespace ip {

// Installs the handler on `stack`, which must outlive it.
void RegisterEchoHandler(ip::IPStack& stack);

// Answers `packet` when it is an echo request with a valid checksum from a single host (on the
// loop).
void AnswerEchoRequest(ip::IPStack& stack, ip::IPPacket& packet);

}  // namespace ip

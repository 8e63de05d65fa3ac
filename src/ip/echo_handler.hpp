#pragma once
// The node's protocol-1 handler: answers echo requests addressed to it.

namespace ip {
class IPStack;
}

namespace ip {

// Installs the handler on `stack`, which must outlive it.
void RegisterEchoHandler(ip::IPStack& stack);

}  // namespace ip

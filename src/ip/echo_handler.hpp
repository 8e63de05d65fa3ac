#pragma once
// The node's protocol-1 handler: answers echo requests addressed to it.

namespace ipstack {
class IPStack;
}

namespace icmp {

// Installs the handler on `stack`, which must outlive it.
void RegisterEchoHandler(ipstack::IPStack& stack);

}  // namespace icmp

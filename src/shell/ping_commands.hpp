#pragma once
// ping and traceroute in the node's shell. Both run on the network loop (their probes and waits
// are deadlines of the loop); the shell waits for them to end, at their count or at the
// interrupt key.

#include <string>
#include <vector>

#include "ip/icmp_endpoint.hpp"
#include "ip/stack.hpp"
#include "util/result.hpp"

namespace shell {

class Repl;

// Appends ping and traceroute to `repl`; both work through `icmp` on `stack`.
void RegisterPingCommands(Repl& repl, ip::IPStack& stack, ip::IcmpEndpoint& icmp);

util::Result<void> PingCommand(ip::IPStack& stack, ip::IcmpEndpoint& icmp,
                               const std::vector<std::string>& args);
util::Result<void> TracerouteCommand(ip::IPStack& stack, ip::IcmpEndpoint& icmp,
                                     const std::vector<std::string>& args);

}  // namespace shell

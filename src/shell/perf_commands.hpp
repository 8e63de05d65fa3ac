#pragma once
// perf: a throughput test between nodes over the node's own TCP, in the style of iperf.
//   perf -s PORT [-i SECONDS]                        a server that takes tests on PORT
//   perf ADDR PORT [-t SECONDS | -n BYTES] [-P STREAMS] [-i SECONDS] [-C tahoe]
// The streams run on the network loop; only the server's accepting has a task of its own.

#include <string>
#include <vector>

#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace shell {

class Repl;

void RegisterPerfCommands(Repl& repl, tcp::NodeInfo& node);

util::Result<void> PerfCommand(tcp::NodeInfo& node, const std::vector<std::string>& args);

}  // namespace shell

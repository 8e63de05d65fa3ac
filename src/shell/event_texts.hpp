#pragma once
// The shell's texts for what connections report.

#include <optional>
#include <string>

#include "tcp/node_info.hpp"
#include "tcp/outbox.hpp"

namespace shell {

// The text an event puts on standard output, prompts included; nothing for the events that
// are only logged or not shown at all.
std::optional<std::string> EventText(const tcp::Event& e);

// Shows one event: its text goes onto the node's print queue without waiting, its warning onto
// the log. Installed as the node's ReportEvent.
void ReportEvent(tcp::NodeInfo& node, const tcp::Event& e);

}  // namespace shell

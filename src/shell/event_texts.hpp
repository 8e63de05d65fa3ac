#pragma once
// The shell's texts for what connections report.

#include <optional>
#include <string>

#include "tcp/outbox.hpp"
#include "util/output.hpp"

namespace shell {

// The text an event puts on standard output, prompts included; nothing for the events that
// are only logged or not shown at all.
std::optional<std::string> EventText(const tcp::Event& e);

// Shows one event: its text goes onto the output's print queue without waiting, its warning onto
// the log. Installed as the node's ReportEvent.
void ReportEvent(util::Output& out, const tcp::Event& e);

}  // namespace shell

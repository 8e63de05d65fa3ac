#include "shell/event_texts.hpp"

#include "util/logging.hpp"
#include "util/text.hpp"

namespace shell {

using tcp::EventKind;

std::optional<std::string> EventText(const tcp::Event& e) {
  switch (e.Kind) {
    case EventKind::FinRetry:
      return util::Sprintf(e.Passive ? "> trying attempt: %d\n>" : "trying attempt: %d\n",
                           e.Attempt);
    case EventKind::CloseGaveUp:
      return e.Passive ? "> v_shutdown() exceeded retransmission attempts\n> "
                       : "v_shutdown() exceeded retransmission attempts\n> ";
    case EventKind::Closed:
      return "v_shutdown() returned 0\n> ";
    case EventKind::SenderGaveUp:
      return "MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n";
    default:
      return std::nullopt;
  }
}

void ReportEvent(util::Output& out, const tcp::Event& e) {
  if (std::optional<std::string> text = EventText(e)) {
    out.Queue(*text);
    return;
  }
  if (e.Kind == EventKind::HandshakeRetry) {
    if (e.Passive) {
      // Every half-open connection of a SYN flood retries on its own schedule.
      util::slog::LogKind(util::kLevelWarn, "VConnect retry attempt",
                          util::Sprintf("VConnect retry attempt: %d\n", e.Attempt));
    } else {
      util::slog::Warn("VConnect retry attempt", {{"count", std::to_string(e.Attempt)}});
    }
  } else if (e.Kind == EventKind::FinWait2TimedOut) {
    util::slog::Warn("FIN_WAIT_2 timed out; connection closed");
  } else if (e.Kind == EventKind::KeepAliveGaveUp) {
    util::slog::Warn("peer answered no keep-alive probe; connection closed");
  }
}

}  // namespace shell

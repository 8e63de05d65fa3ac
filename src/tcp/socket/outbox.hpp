#pragma once
// What one input to a connection produced. The driver acts on it after releasing the
// connection's lock: segments leave in order, texts go where their kind says.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tcp/socket/open_outcome.hpp"

namespace tcp::socket {

enum class TextKind : std::uint8_t {
  Stdout,      // written at once to standard output
  PrintQueue,  // queued for the node's printer task
  Warn,        // warning on the structured text logger
};

struct OutText {
  TextKind Kind;
  std::string Text;
  std::optional<int> Count;  // a warning's `count` attribute
};

struct Outbox {
  std::vector<std::vector<std::uint8_t>> Segments;  // marshalled, in sending order
  std::vector<OutText> Texts;
  bool Wake = false;                   // a waiting socket call may be able to go on
  std::optional<OpenOutcome> Settled;  // the opening ended, this way

  void Say(TextKind kind, std::string text, std::optional<int> count = std::nullopt) {
    Texts.push_back({kind, std::move(text), count});
  }
};

}  // namespace tcp::socket

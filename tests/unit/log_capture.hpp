/*
 * Swaps the global log sink for one that appends to a string under a mutex, so a test can read or
 * count lines while other threads log.
 */
#pragma once
// Collects the node's log lines during one test (both loggers, every level, every repeat).

#include <mutex>
#include <string>

#include "util/logging.hpp"

class LogCapture {
 public:
  LogCapture() {
    saved_level_ = util::slog::Level();
    util::slog::SetLevel(util::kLevelDebug);
    util::flog::SetLevel(util::flog::Level::Debug);
    util::slog::SetLimit(0, util::kLogInterval);
    util::slog::SetSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mtx_);
      text_ += line;
    });
  }
  ~LogCapture() {
    // The sink refers to this object, so it has to go before the members do.
    util::slog::SetSink(nullptr);
    util::slog::SetLimit(util::kLogBurst, util::kLogInterval);
    util::slog::SetLevel(saved_level_);
    util::flog::SetLevel(util::flog::Level::Info);
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(mtx_);
    return text_;
  }
  int Count(const std::string& needle) {
    const std::string t = Text();
    int n = 0;
    // Moves on by one character, so overlapping matches count too.
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  std::mutex mtx_;
  std::string text_;
  int saved_level_ = 0;
};

#pragma once
// A limit on how often one kind of log line is written: at most `lines` per interval; the rest
// are counted, and the count is told once the next interval lets a line of the kind through.
// So a stream of one warning (a flood's half-open connections giving up, each on its own
// schedule) costs a few lines per interval, never one per event. Safe from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/logging.hpp"

namespace util {

class LineLimit {
 public:
  LineLimit(std::uint32_t lines, Clock::duration interval) : lines_(lines), interval_(interval) {}

  struct Verdict {
    bool Write = false;            // write this line
    std::uint64_t Suppressed = 0;  // lines held back before it, to be told first
  };
  Verdict Take(Clock::time_point now) {
    std::lock_guard<std::mutex> g(mtx_);
    if (now - start_ >= interval_) {
      start_ = now;
      written_ = 0;
    }
    Verdict v;
    if (written_ >= lines_) {
      ++suppressed_;
      return v;
    }
    ++written_;
    v.Write = true;
    v.Suppressed = suppressed_;
    suppressed_ = 0;
    return v;
  }

 private:
  const std::uint32_t lines_;
  const Clock::duration interval_;
  std::mutex mtx_;
  Clock::time_point start_{};
  std::uint32_t written_ = 0;
  std::uint64_t suppressed_ = 0;
};

// A warning of `kind` within `limit`: a line telling how many were held back comes first.
inline void WarnLimited(LineLimit& limit, std::string_view kind, std::string_view msg,
                        const std::vector<slog::Attr>& attrs = {}) {
  const LineLimit::Verdict v = limit.Take(Clock::now());
  if (!v.Write) return;
  if (v.Suppressed > 0) {
    slog::Warn("repeated warnings suppressed",
               {{"warning", std::string(kind)}, {"count", std::to_string(v.Suppressed)}});
  }
  slog::Warn(msg, attrs);
}

}  // namespace util

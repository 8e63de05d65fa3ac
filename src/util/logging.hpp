#pragma once
// The node's two loggers, both on standard error.
//  - slog: the structured text logger, the process default. One record per line:
//    time=<local RFC 3339 with ms> level=<LEVEL> msg=<msg> key=value...
//  - stdlog: the plain standard logger; each line becomes an info record of slog.
//  - flog: the leveled field logger. A record is "%5s %-25s" of level name and message, then
//    " name=value" per field in name order, written as one line of slog at the record's level
//    (fatal records as errors).
//
// Records of level warn and above are limited per kind (its message, or a kind the caller
// names when the message carries changing details), and so are records of any level that the
// caller marks (those one arriving datagram can cause): at most kLogBurst of a kind in each
// kLogInterval; the rest are counted, and one record of the same level says how many were
// suppressed, when the kind's next record comes after the interval or when FlushSuppressed
// runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace util {

// Minimum levels of the structured text logger.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

// The limit of repeated warnings, as the kernel's printk rate limit: ten in five seconds.
inline constexpr std::size_t kLogBurst = 10;
inline constexpr Clock::duration kLogInterval = std::chrono::seconds(5);

// Counts records per kind and tells which to write. Pure (time is a parameter); slog keeps one.
class LogLimiter {
 public:
  LogLimiter(std::size_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

  struct Verdict {
    bool Write = true;
    // Records of this kind suppressed in its interval that just ended: to be told first.
    std::uint64_t Suppressed = 0;
    // The first record suppressed in this interval: its count is due at `Due`.
    bool FirstSuppressed = false;
    Clock::time_point Due{};
  };
  Verdict Admit(std::string_view kind, int level, Clock::time_point now);

  struct Summary {
    std::string Kind;
    int Level = 0;  // of the last record suppressed
    std::uint64_t Suppressed = 0;
  };
  // The counts of the kinds whose interval has ended by `now`; forgets those kinds.
  std::vector<Summary> Expired(Clock::time_point now);
  std::size_t Kinds() const { return kinds_.size(); }
  Clock::duration Interval() const { return interval_; }

 private:
  struct Window {
    Clock::time_point Start;
    std::size_t Written = 0;
    std::uint64_t Suppressed = 0;
    int Level = 0;
  };
  std::size_t burst_;
  Clock::duration interval_;
  std::map<std::string, Window, std::less<>> kinds_;
};

// A level name no logger knows.
enum class LogError { UnknownLevel };

// Maps a -log-level name ("debug", "info", "warn", "error"; case-sensitive) to the
// structured text logger's minimum level.
Result<int> ParseLogLevel(std::string_view name);

namespace slog {

struct Attr {
  std::string Key;
  std::string Value;
};

void SetLevel(int min_level);
int Level();
bool Enabled(int level);
// Replaces where finished lines go (standard error by default); for tests.
void SetSink(std::function<void(const std::string&)> sink);

// Quotes a key or value the way the text format needs: empty text, blanks, quotes, '=',
// control or non-printable characters.
std::string QuoteIfNeeded(std::string_view s);
std::string FormatRecord(std::chrono::system_clock::time_point t, int level, std::string_view msg,
                         const std::vector<Attr>& attrs);

void Log(int level, std::string_view msg, const std::vector<Attr>& attrs = {});
// As Log, counted under `kind` by the limit of repeated records whatever the level.
void LogKind(int level, std::string_view kind, std::string_view msg,
             const std::vector<Attr>& attrs = {});
// Writes the count of every kind whose interval has ended with records suppressed.
void FlushSuppressed();
// Called (outside the logger's lock, from whichever thread logged) when a kind suppresses its
// first record in an interval, with the time its count is due: the node has its loop call
// FlushSuppressed then, so a flood's last count is told even when the flood stops. The intervals
// are kept on `time` (the loop's), which must outlive the logger's use.
void SetSuppressionWake(const TimeSource& time, std::function<void(Clock::time_point due)> wake);
// Replaces the limit (a burst of 0 writes everything); for tests.
void SetLimit(std::size_t burst, Clock::duration interval);
// A record that is written whatever the chosen level (the last words of a process).
void LogAlways(int level, std::string_view msg, const std::vector<Attr>& attrs = {});
inline void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) {
  Log(kLevelDebug, msg, attrs);
}
inline void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) {
  Log(kLevelInfo, msg, attrs);
}
inline void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) {
  Log(kLevelWarn, msg, attrs);
}
inline void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) {
  Log(kLevelError, msg, attrs);
}

}  // namespace slog

namespace stdlog {
// One line of the plain standard logger (a trailing line end is dropped).
void Println(std::string_view line);
}  // namespace stdlog

namespace flog {

enum class Level { Debug, Info, Warn, Error, Fatal };

void SetLevel(Level level);
Result<Level> ParseLevel(std::string_view name);
const char* LevelName(Level level);
std::string FormatLine(Level level, std::string_view msg,
                       const std::map<std::string, std::string>& fields);
// A line without its level: the message padded to 25 characters, then name=value per field.
std::string FormatBody(std::string_view msg, const std::map<std::string, std::string>& fields);

// A logger entry carrying fields; copies are cheap enough for the cold paths that log.
class Entry {
 public:
  Entry() = default;
  Entry WithField(const std::string& name, const std::string& value) const;
  Entry WithError(const std::string& error_text) const { return WithField("error", error_text); }
  // The record is limited whatever its level, counted under `kind` (for messages that carry
  // changing details: addresses, numbers), or under its message.
  Entry OfKind(std::string kind) const;
  Entry Limited() const { return OfKind(""); }

  void Debug(std::string_view msg) const { Log(Level::Debug, msg); }
  void Info(std::string_view msg) const { Log(Level::Info, msg); }
  void Warn(std::string_view msg) const { Log(Level::Warn, msg); }
  void Error(std::string_view msg) const { Log(Level::Error, msg); }
  // The line a record of `msg` with these fields has after its level: what a failure that
  // stops the process carries up to main, which logs it with LogFatal.
  std::string Describe(std::string_view msg) const;
  void Log(Level level, std::string_view msg) const;

 private:
  std::map<std::string, std::string> fields_;
  bool limited_ = false;
  std::string kind_;  // empty: the message
};

// Writes a record of level fatal whatever the level (`body` as Describe makes it); the caller
// then ends the process.
void LogFatal(std::string_view body);

// The root entry without fields.
inline Entry Log() {
  return Entry();
}
bool Enabled(Level level);

}  // namespace flog

}  // namespace util

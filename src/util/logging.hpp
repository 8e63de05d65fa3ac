#pragma once
// The node's two loggers, both on standard error.
//  - slog: the structured text logger, the process default. One record per line:
//    time=<local RFC 3339 with ms> level=<LEVEL> msg=<msg> key=value...
//  - stdlog: the plain standard logger; each line becomes an info record of slog.
//  - flog: the leveled field logger. A record is "%5s %-25s" of level name and message, then
//    " name=value" per field in name order, written as one line through stdlog.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace util {

// Minimum levels of the structured text logger.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;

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

#include "util/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/strfmt.hpp"

namespace util {

std::optional<int> ParseLogLevel(std::string_view name) {
  if (name == "debug") return kLevelDebug;
  if (name == "info") return kLevelInfo;
  if (name == "warn") return kLevelWarn;
  if (name == "error") return kLevelError;
  return std::nullopt;
}

namespace slog {
namespace {

std::atomic<int> g_level{kLevelInfo};
std::mutex g_sink_mtx;
std::function<void(const std::string&)>& SinkLocked() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

const char* LevelText(int level) {
  if (level < kLevelInfo) return "DEBUG";
  if (level < kLevelWarn) return "INFO";
  if (level < kLevelError) return "WARN";
  return "ERROR";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

void SetLevel(int min_level) { g_level.store(min_level); }
int Level() { return g_level.load(); }
bool Enabled(int level) { return level >= g_level.load(); }

void SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_sink_mtx);
  SinkLocked() = std::move(sink);
}

std::string QuoteIfNeeded(std::string_view s) {
  if (!NeedsQuoting(s)) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += Sprintf("\\x%02x", c);
        } else {
          out += static_cast<char>(c);  // UTF-8 bytes pass through
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatRecord(std::chrono::system_clock::time_point t, int level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone;
  if (tm.tm_gmtoff == 0) {
    zone = "Z";
  } else {
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    zone = Sprintf("%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  std::string line = "time=";
  line += date;
  line += Sprintf(".%03d", static_cast<int>(millis));
  line += zone;
  line += " level=";
  line += LevelText(level);
  line += " msg=";
  line += QuoteIfNeeded(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    line += QuoteIfNeeded(a.value);
  }
  line += '\n';
  return line;
}

void Log(int level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  const std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard<std::mutex> g(g_sink_mtx);
  if (SinkLocked()) {
    SinkLocked()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace slog

namespace stdlog {

void Println(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  slog::Info(line);
}

}  // namespace stdlog

namespace flog {
namespace {
std::atomic<int> g_flevel{static_cast<int>(Level::Info)};
}

void SetLevel(Level level) { g_flevel.store(static_cast<int>(level)); }
bool Enabled(Level level) { return static_cast<int>(level) >= g_flevel.load(); }

std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  if (name == "fatal") return Level::Fatal;
  return std::nullopt;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "";
}

std::string FormatLine(Level level, std::string_view msg,
                       const std::map<std::string, std::string>& fields) {
  std::string line = Sprintf("%5s ", LevelName(level));
  line += msg;
  if (msg.size() < 25) line.append(25 - msg.size(), ' ');
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

Entry Entry::WithField(const std::string& name, const std::string& value) const {
  Entry e = *this;
  e.fields_[name] = value;
  return e;
}

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  stdlog::Println(FormatLine(level, msg, fields_));
}

void Entry::Fatal(std::string_view msg) const {
  Log(Level::Fatal, msg);
  std::exit(1);
}

}  // namespace flog

}  // namespace util

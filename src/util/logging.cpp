/*
 * Formats log calls as single lines and writes them to one sink, holding back repeats on the way.
 * A flog entry builds its own line and hands it to slog as the message, so it has to pass both
 * g_flevel and g_level. In slog, records of warn and above, and those given a kind, ask the
 * limiter first; what it lets through goes to LogAlways, which formats and writes. The limiter's
 * state is guarded by g_limit_mtx and the sink by g_sink_mtx, and the first is released before a
 * line is written or the wake is called.
 */
#include "util/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/exit.hpp"
#include "util/text.hpp"

namespace util {

namespace {

// Shared by ParseLogLevel and flog::ParseLevel, so both refuse a name with the same error.
Unexpected UnknownLevel(std::string_view name) {
  return Unexpected(Error(LogError::UnknownLevel, "unknown log level: " + std::string(name)));
}

}  // namespace

// A kind's window opens with its first record, not on a fixed grid. With a burst of 10 in 5 s,
// records 1 to 10 are written, the 11th is held back and sets Due to Start + 5 s, and the 12th to
// 15th are only counted. The next record at or after 5 s carries Suppressed = 5 and is the first
// one written in a new window. A burst of 0 turns the limit off and keeps no state.
LogLimiter::Verdict LogLimiter::Admit(std::string_view kind, int level, Clock::time_point now) {
  Verdict v;
  if (burst_ == 0) return v;
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Window{now, 0, 0, level}).first;
  Window& w = it->second;
  // The old count must be taken out before the window is overwritten; the record then falls
  // through and is counted in the new one.
  if (now - w.Start >= interval_) {
    v.Suppressed = w.Suppressed;
    w = Window{now, 0, 0, level};
  }
  if (w.Written < burst_) {
    ++w.Written;
    return v;
  }
  v.Write = false;
  w.Level = level;
  // The test sees the count before the increment, so only the first record held back in a window
  // asks for a wake.
  if (w.Suppressed++ == 0) {
    v.FirstSuppressed = true;
    v.Due = w.Start + interval_;
  }
  return v;
}

// Forgets ended windows even when nothing was suppressed in them, which keeps the map from holding
// every kind ever seen. A window that is still running stays untouched, count included.
std::vector<LogLimiter::Summary> LogLimiter::Expired(Clock::time_point now) {
  std::vector<Summary> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (now - it->second.Start < interval_) {
      ++it;
      continue;
    }
    if (it->second.Suppressed != 0) {
      out.push_back(Summary{it->first, it->second.Level, it->second.Suppressed});
    }
    // erase returns the next element, so the loop advances only in the branch that keeps an entry.
    it = kinds_.erase(it);
  }
  return out;
}

Result<int> ParseLogLevel(std::string_view name) {
  if (name == "debug") return kLevelDebug;
  if (name == "info") return kLevelInfo;
  if (name == "warn") return kLevelWarn;
  if (name == "error") return kLevelError;
  return UnknownLevel(name);
}

namespace slog {
namespace {

std::atomic<int> g_level{kLevelInfo};
std::mutex g_sink_mtx;
// The caller holds g_sink_mtx. Being a function-local static, the sink is constructed at first
// use, so a line logged during static initialisation finds it ready.
std::function<void(const std::string&)>& SinkLocked() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// "DEBUG", "INFO", "WARN", "ERROR", with the offset from the nearest lower one (e.g. "INFO+2").
std::string LevelText(int level) {
  const auto name = [](const char* base, int offset) {
    return offset == 0 ? std::string(base) : Sprintf("%s%+d", base, offset);
  };
  // There is no lower name than DEBUG, so levels under it get a negative offset: -6 becomes
  // "DEBUG-2".
  if (level < kLevelInfo) return name("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return name("INFO", level - kLevelInfo);
  if (level < kLevelError) return name("WARN", level - kLevelWarn);
  return name("ERROR", level - kLevelError);
}

// Printable runes pass unescaped through quoting. Controls, format characters, separators
// other than the ASCII space, private-use and non-characters are not printable; unassigned
// code points are not told apart.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0xad) return false;
  if (r == ' ') return true;
  if (IsSpaceRune(r)) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x180e) {
    return false;
  }
  // Zero-width and bidirectional controls: left raw, they could hide or reorder text in a
  // terminal.
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
      (r >= 0x2060 && r <= 0x206f)) {
    return false;
  }
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff) return false;
  if ((r >= 0xd800 && r <= 0xdfff) || (r >= 0xe000 && r <= 0xf8ff)) return false;
  if ((r >= 0xe0000 && r <= 0xe007f) || r >= 0xf0000) return false;
  return true;
}

// Decides only whether quotes are needed; the escaping is done by QuoteIfNeeded. ASCII is judged
// bytewise, and a rune is decoded only from 0x80 up.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // DEL and backslash alone do not call for quotes.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    std::size_t n = 0;
    const char32_t r = DecodeRune(s, &n);
    // Any kRuneError calls for quotes here, while QuoteIfNeeded writes a hex escape only when it
    // is one byte wide.
    if (r == kRuneError || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

}  // namespace

void SetLevel(int min_level) {
  g_level.store(min_level);
}
int Level() {
  return g_level.load();
}
bool Enabled(int level) {
  return level >= g_level.load();
}

void SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_sink_mtx);
  SinkLocked() = std::move(sink);
}

// Once quotes are needed for any reason, backslashes are doubled too: a\b stays as it is, but a
// b\c becomes "a b\\c".
std::string QuoteIfNeeded(std::string_view s) {
  if (!NeedsQuoting(s)) return std::string(s);
  std::string out = "\"";
  while (!s.empty()) {
    std::size_t n = 0;
    char32_t r = DecodeRune(s, &n);
    if (r == kRuneError && n == 1) {
      out += Sprintf("\\x%02x", static_cast<unsigned char>(s[0]));  // invalid UTF-8 byte
      s.remove_prefix(1);
      continue;
    }
    // The view is taken before s moves on, so a printable rune is copied with its own bytes and
    // needs no encoding back.
    const std::string_view rune_text = s.substr(0, n);
    s.remove_prefix(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out += rune_text;
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The escape grows with the code point: two hex digits for the remaining ASCII controls,
          // four below 0x10000, eight above.
          if (r < 0x20 || r == 0x7f) {
            out += Sprintf("\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += Sprintf("\\u%04x", static_cast<unsigned>(r));
          } else {
            out += Sprintf("\\U%08x", static_cast<unsigned>(r));
          }
      }
    }
  }
  out += '"';
  return out;
}

// A line end inside the message, a key or a value comes out escaped, so the only raw one is the
// final '\n' and a record stays on one line.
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
    // tm_gmtoff counts seconds east of UTC. The sign is split off so that division works on a
    // positive number: -12600 gives a = 12600, 3 hours and 1800 / 60 = 30 minutes, so "-03:30".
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
    line += QuoteIfNeeded(a.Key);
    line += '=';
    line += QuoteIfNeeded(a.Value);
  }
  line += '\n';
  return line;
}

namespace {

// Kinds kept before the ended intervals are forgotten on the way (their counts told).
constexpr std::size_t kPruneKinds = 1024;

std::mutex g_limit_mtx;  // over the limiter and the wake
// The caller holds g_limit_mtx, as for WakeLocked and TimeLocked.
LogLimiter& LimiterLocked() {
  static LogLimiter limiter(kLogBurst, kLogInterval);
  return limiter;
}
std::function<void(Clock::time_point)>& WakeLocked() {
  static std::function<void(Clock::time_point)> wake;
  return wake;
}

// The limiter's intervals run on the node's time; the records' own timestamps are wall time.
const TimeSource*& TimeLocked() {
  static const TimeSource* time = &SystemTime();
  return time;
}

// Goes straight to LogAlways, so a summary is itself neither limited nor counted. The interval is
// cut to whole seconds.
void TellSuppressed(const LogLimiter::Summary& s, Clock::duration interval) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  LogAlways(s.Level, "Suppressed repeated records",
            {{"kind", s.Kind},
             {"count", std::to_string(s.Suppressed)},
             {"interval", std::to_string(seconds) + "s"}});
}

}  // namespace

// From warn up the message serves as its own kind; below that a record is not limited unless the
// caller uses LogKind.
void Log(int level, std::string_view msg, const std::vector<Attr>& attrs) {
  if (level >= kLevelWarn) {
    LogKind(level, msg, msg, attrs);
  } else if (Enabled(level)) {
    LogAlways(level, msg, attrs);
  }
}

void LogKind(int level, std::string_view kind, std::string_view msg,
             const std::vector<Attr>& attrs) {
  // Checked before the limiter, so records below the chosen level use up none of their kind's
  // burst.
  if (!Enabled(level)) return;
  {
    LogLimiter::Verdict v;
    std::vector<LogLimiter::Summary> pruned;
    std::function<void(Clock::time_point)> wake;
    Clock::duration interval{};
    {
      // Everything needed later is copied out under the lock; the writing and the wake follow
      // after it is released.
      std::lock_guard<std::mutex> g(g_limit_mtx);
      const Clock::time_point now = TimeLocked()->Now();
      LogLimiter& limiter = LimiterLocked();
      // Pruning comes before Admit. If this kind's own window has ended, its count leaves in
      // pruned and Admit starts afresh, so it is not told twice.
      if (limiter.Kinds() >= kPruneKinds) pruned = limiter.Expired(now);
      v = limiter.Admit(kind, level, now);
      if (v.FirstSuppressed) wake = WakeLocked();
      interval = limiter.Interval();
    }
    for (const LogLimiter::Summary& s : pruned) TellSuppressed(s, interval);
    // Told before the record itself, so the count stands ahead of the line that opens the new
    // window.
    if (v.Suppressed != 0) TellSuppressed({std::string(kind), level, v.Suppressed}, interval);
    // Called on a copy and without g_limit_mtx: a wake that logs a warning takes that mutex again
    // and would deadlock if it were still held.
    if (wake) wake(v.Due);
    if (!v.Write) return;
  }
  LogAlways(level, msg, attrs);
}

// Collects under the lock and writes after it. Kinds whose window still runs are left for a later
// call.
void FlushSuppressed() {
  std::vector<LogLimiter::Summary> expired;
  Clock::duration interval{};
  {
    std::lock_guard<std::mutex> g(g_limit_mtx);
    expired = LimiterLocked().Expired(TimeLocked()->Now());
    interval = LimiterLocked().Interval();
  }
  for (const LogLimiter::Summary& s : expired) TellSuppressed(s, interval);
}

void SetSuppressionWake(const TimeSource& time, std::function<void(Clock::time_point)> wake) {
  // Clock and wake change under one lock, so the due time a record computes and the wake it is
  // passed to belong together.
  std::lock_guard<std::mutex> g(g_limit_mtx);
  TimeLocked() = &time;
  WakeLocked() = std::move(wake);
}

void SetLimit(std::size_t burst, Clock::duration interval) {
  std::lock_guard<std::mutex> g(g_limit_mtx);
  // The new limiter starts empty: open windows and counts not yet told are dropped.
  LimiterLocked() = LogLimiter(burst, interval);
}

void LogAlways(int level, std::string_view msg, const std::vector<Attr>& attrs) {
  // Formatted before the lock is taken, so threads wait for each other only while writing.
  const std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard<std::mutex> g(g_sink_mtx);
  if (SinkLocked()) {
    // The sink runs with g_sink_mtx held, which keeps lines whole and in turn; it must not log or
    // call SetSink itself, since the mutex is not recursive.
    SinkLocked()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace slog

namespace stdlog {

void Println(std::string_view line) {
  // Drops one line end only. Left in, it would make slog quote the message and show it as \n.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  slog::Info(line);
}

}  // namespace stdlog

namespace flog {
namespace {
std::atomic<int> g_flevel{static_cast<int>(Level::Info)};
}

void SetLevel(Level level) {
  g_flevel.store(static_cast<int>(level));
}
bool Enabled(Level level) {
  // Relies on the enumerators being declared from least to most severe.
  return static_cast<int>(level) >= g_flevel.load();
}

Result<Level> ParseLevel(std::string_view name) {
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  if (name == "fatal") return Level::Fatal;
  return UnknownLevel(name);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "";
}

// The name is right-aligned to five characters, as in " info" and "error". The space after it
// means slog always quotes the line when it arrives there as a message.
std::string FormatLine(Level level, std::string_view msg,
                       const std::map<std::string, std::string>& fields) {
  return Sprintf("%5s ", LevelName(level)) + FormatBody(msg, fields);
}

std::string FormatBody(std::string_view msg, const std::map<std::string, std::string>& fields) {
  std::string line(msg);
  // Padding counts characters, not bytes.
  const std::size_t width = RuneCount(msg);
  // "started" has 7 characters and gets 18 spaces; a message of 25 or more gets none, and the
  // space before each field still separates it.
  if (width < 25) line.append(25 - width, ' ');
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  return line;
}

Entry Entry::WithField(const std::string& name, const std::string& value) const {
  // Works on a copy, so an entry can be kept and extended in different ways. A name already
  // present has its value replaced.
  Entry e = *this;
  e.fields_[name] = value;
  return e;
}

Entry Entry::OfKind(std::string kind) const {
  Entry e = *this;
  // Set apart from kind_, because an empty kind is valid and means counting under the message.
  e.limited_ = true;
  e.kind_ = std::move(kind);
  return e;
}

namespace {

// The structured text logger's level of a record: its own, a fatal one being an error.
int TextLevel(Level level) {
  switch (level) {
    case Level::Debug:
      return kLevelDebug;
    case Level::Info:
      return kLevelInfo;
    case Level::Warn:
      return kLevelWarn;
    case Level::Error:
    case Level::Fatal:
      return kLevelError;
  }
  return kLevelInfo;
}

}  // namespace

void Entry::Log(Level level, std::string_view msg) const {
  if (!Enabled(level)) return;
  const std::string line = FormatLine(level, msg, fields_);
  // Warnings go to LogKind from here rather than through slog::Log, which would take the whole
  // line as the kind. Counting under msg puts "peer gone" with addr=1 and with addr=2 in one kind
  // despite their different fields.
  if (limited_ || level >= Level::Warn) {
    slog::LogKind(TextLevel(level), kind_.empty() ? msg : std::string_view(kind_), line);
  } else {
    slog::Log(TextLevel(level), line);
  }
}

// Leaves the level out because LogFatal puts its own in front.
std::string Entry::Describe(std::string_view msg) const {
  return FormatBody(msg, fields_);
}

void LogFatal(std::string_view body) {
  // Written whatever the level and never limited: a process that stops must say why.
  slog::LogAlways(TextLevel(Level::Fatal),
                  Sprintf("%5s ", LevelName(Level::Fatal)) + std::string(body));
}

}  // namespace flog

}  // namespace util

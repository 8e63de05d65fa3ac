/*
 * Tests the text of log records, their filtering by level and the limiter that holds back repeats.
 * The first tests call the formatters directly, with a fixed time and zone where a record shows
 * one. The LoggerRouting fixture then installs a sink and checks what slog, the field logger and
 * the plain logger send through it; the field logger formats a line of its own, which becomes the
 * msg of a slog record. Levels, sink and limit are global, so a test that changes them has to put
 * them back.
 */
#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

using namespace std::chrono;

// Sets the local time zone for one test and restores the previous one.
class ZoneGuard {
 public:
  // Copies the old value, since setenv may overwrite what getenv points to. tzset makes the C
  // library take up the new zone.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    // No value means that TZ was not set before, so it is removed again rather than set to
    // something.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2023-11-14T22:13:20.123999Z
const system_clock::time_point kWhen =
    system_clock::time_point(seconds(1700000000)) + microseconds(123999);

TEST(Slog, RecordTimeIsLocalRfc3339WithTruncatedMillis) {
  {
    ZoneGuard zone("UTC0");
    // 123,999 us is cut to .123, not rounded to .124. An offset of zero is written as Z.
    EXPECT_EQ(util::slog::FormatRecord(kWhen, util::kLevelInfo, "hello", {}),
              "time=2023-11-14T22:13:20.123Z level=INFO msg=hello\n");
  }
  {
    // POSIX counts zone offsets westward, so -5:30 lies east of UTC: 22:13 becomes 03:43 on the
    // next day, with +05:30.
    ZoneGuard zone("XYZ-5:30");
    EXPECT_EQ(util::slog::FormatRecord(kWhen, util::kLevelWarn, "hello", {}),
              "time=2023-11-15T03:43:20.123+05:30 level=WARN msg=hello\n");
  }
  {
    // The opposite sign lies west of UTC, so 22:13 becomes 19:13 with -03:00. Milliseconds are
    // written even when they are zero.
    ZoneGuard zone("ABC+3");
    EXPECT_EQ(util::slog::FormatRecord(system_clock::time_point(seconds(1700000000)),
                                       util::kLevelError, "x", {}),
              "time=2023-11-14T19:13:20.000-03:00 level=ERROR msg=x\n");
  }
}

TEST(Slog, LevelNamesAndAttributes) {
  ZoneGuard zone("UTC0");
  // Cuts the level out of a record: 6 is the length of "level=", and the word runs to the next
  // blank.
  const auto level_of = [](int level) {
    const std::string r = util::slog::FormatRecord(kWhen, level, "m", {});
    const auto at = r.find("level=") + 6;
    return r.substr(at, r.find(' ', at) - at);
  };
  EXPECT_EQ(level_of(-4), "DEBUG");
  EXPECT_EQ(level_of(0), "INFO");
  EXPECT_EQ(level_of(4), "WARN");
  EXPECT_EQ(level_of(8), "ERROR");
  // A level between two names is written as the name below it plus the distance, so 2 is INFO+2
  // and 12 is ERROR+4. Under DEBUG, the lowest name, the distance is negative: -6 is 2 below -4.
  EXPECT_EQ(level_of(-6), "DEBUG-2");
  EXPECT_EQ(level_of(2), "INFO+2");
  EXPECT_EQ(level_of(12), "ERROR+4");
  // Keys are quoted by the same rule as values, as "a b" shows.
  EXPECT_EQ(util::slog::FormatRecord(kWhen, 0, "sent segment",
                                     {{"seq", "10"}, {"peer", "10.0.0.2 port 80"}, {"a b", ""}}),
            "time=2023-11-14T22:13:20.123Z level=INFO msg=\"sent segment\" seq=10 "
            "peer=\"10.0.0.2 port 80\" \"a b\"=\"\"\n");
}

struct QuoteCase {
  std::string in;
  std::string out;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(util::slog::QuoteIfNeeded(GetParam().in), GetParam().out);
}

// Blanks, =, double quotes, control characters, invalid UTF-8 and unprintable code points such as
// U+00A0 or U+200B force quotes. A backslash or DEL does not, but is escaped once something else
// has: back\slash stays bare, while the backslash after a quote is doubled. Printable text such as
// U+00E9 passes unchanged, and U+FFFD is quoted but not escaped. The NUL case passes its length of
// 5, because the literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"plain", "plain"},
                    QuoteCase{"10.0.0.1:5000", "10.0.0.1:5000"}, QuoteCase{"a b", "\"a b\""},
                    QuoteCase{"a=b", "\"a=b\""}, QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                    QuoteCase{"back\\slash", "back\\slash"}, QuoteCase{"q\"\\", "\"q\\\"\\\\\""},
                    QuoteCase{"tab\there", "\"tab\\there\""},
                    QuoteCase{"line\nend\r", "\"line\\nend\\r\""},
                    QuoteCase{"\a\b\f\v", "\"\\a\\b\\f\\v\""},
                    QuoteCase{std::string("nul\0x", 5), "\"nul\\x00x\""},
                    QuoteCase{"del\x7f", "del\x7f"}, QuoteCase{"del \x7f", "\"del \\x7f\""},
                    QuoteCase{"h\xc3\xa9llo", "h\xc3\xa9llo"}, QuoteCase{"bad\xff", "\"bad\\xff\""},
                    QuoteCase{"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
                    QuoteCase{"zw\xe2\x80\x8bj", "\"zw\\u200bj\""},
                    QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
                    QuoteCase{"pua\xf3\xb0\x80\x80", "\"pua\\U000f0000\""}));

TEST(Flog, LineFormat) {
  // The level is right-aligned to five characters and the message padded to 25: "Starting repl..."
  // has 16, so nine blanks follow. Fields come after one more blank, sorted by key, so error
  // precedes interface although it was given second. A longer message is not cut.
  EXPECT_EQ(util::flog::FormatLine(util::flog::Level::Info, "Starting repl...", {}),
            " info Starting repl...         ");
  EXPECT_EQ(util::flog::FormatLine(util::flog::Level::Warn, "Dropping packet",
                                   {{"interface", "if0"}, {"error", "bad checksum"}}),
            " warn Dropping packet           error=bad checksum interface=if0");
  EXPECT_EQ(util::flog::FormatLine(util::flog::Level::Fatal, "x", {}),
            "fatal x                        ");
  EXPECT_EQ(util::flog::FormatLine(util::flog::Level::Debug, "a message longer than twenty-five",
                                   {{"k", "v"}}),
            "debug a message longer than twenty-five k=v");
  // Padding counts characters: "héllo" is five wide.
  EXPECT_EQ(util::flog::FormatLine(util::flog::Level::Error, "h\xc3\xa9llo", {}),
            "error h\xc3\xa9llo" + std::string(20, ' '));
}

// Captures what reaches standard error, and puts the levels back afterwards.
class LoggerRouting : public testing::Test {
 protected:
  void SetUp() override {
    // The sink refers to the fixture, so TearDown has to remove it before the fixture goes.
    util::slog::SetSink([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    util::slog::SetSink(nullptr);
    util::slog::SetLevel(util::kLevelInfo);
    util::flog::SetLevel(util::flog::Level::Info);
  }
  // The record lines without their time.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    // Should a line have no level, find gives npos and npos + 1 wraps to 0, so the line is kept
    // whole.
    for (const std::string& l : lines_) out.push_back(l.substr(l.find(" level=") + 1));
    return out;
  }
  // Filled by the sink without a lock of its own; the tests here log from their own thread.
  std::vector<std::string> lines_;
};

TEST_F(LoggerRouting, FieldLoggerRecordsKeepTheirLevel) {
  util::slog::SetLevel(util::kLevelDebug);
  util::flog::SetLevel(util::flog::Level::Debug);
  util::flog::Log().WithField("interface", "if0").Debug("Packet received");
  util::flog::Log().Info("Starting repl...");
  util::flog::Log().WithError("bad").Warn("Dropping packet");
  util::flog::Log().Error("Failed");
  util::stdlog::Println("plain line\n");
  util::slog::Debug("dbg", {{"k", "v"}});
  // The msg of a field logger record holds its level, padded message and fields, and is quoted
  // because of the blanks. Println goes out at INFO with its trailing newline taken off.
  EXPECT_EQ(Records(), (std::vector<std::string>{
                           "level=DEBUG msg=\"debug Packet received           interface=if0\"\n",
                           "level=INFO msg=\" info Starting repl...         \"\n",
                           "level=WARN msg=\" warn Dropping packet           error=bad\"\n",
                           "level=ERROR msg=\"error Failed                   \"\n",
                           "level=INFO msg=\"plain line\"\n", "level=DEBUG msg=dbg k=v\n"}));
}

TEST_F(LoggerRouting, AFatalRecordIsAnErrorWrittenWhateverTheLevel) {
  util::slog::SetLevel(*util::ParseLogLevel("error"));
  util::flog::SetLevel(*util::flog::ParseLevel("error"));
  // LogFatal returns after writing, so the test can go on. The record has the slog level ERROR,
  // and "fatal" remains only inside the msg.
  util::flog::LogFatal(
      util::flog::Log().WithField("bindAddr", "127.0.0.1:5000").WithError("in use").Describe("x"));
  EXPECT_EQ(Records(), std::vector<std::string>{"level=ERROR msg=\"fatal x                         "
                                                "bindAddr=127.0.0.1:5000 error=in use\"\n"});
}

TEST_F(LoggerRouting, LevelsFilterBothLoggers) {
  // At warn the field logger's warnings and errors appear, its info records do not.
  util::slog::SetLevel(*util::ParseLogLevel("warn"));
  util::flog::SetLevel(*util::flog::ParseLevel("warn"));
  util::flog::Log().Info("hidden");
  util::flog::Log().WithError("boom").Error("Failed");
  util::slog::Info("info record");
  util::slog::Warn("warn record");
  EXPECT_EQ(Records(), (std::vector<std::string>{
                           "level=ERROR msg=\"error Failed                    error=boom\"\n",
                           "level=WARN msg=\"warn record\"\n"}));

  // At info the field logger drops records below its own level.
  lines_.clear();
  util::slog::SetLevel(util::kLevelInfo);
  util::flog::SetLevel(util::flog::Level::Error);
  // slog would let an info record through here; the field logger's own level is what stops it.
  util::flog::Log().Info("hidden");
  util::flog::Log().Error("shown");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_NE(Records()[0].find("shown"), std::string::npos);
}

TEST(LogLimiter, ABurstPerIntervalThenOneCountPerKind) {
  using util::LogLimiter;
  const util::Clock::time_point t0{};
  LogLimiter limiter(2, seconds(5));
  const auto admit = [&](std::string_view kind, util::Clock::duration at) {
    return limiter.Admit(kind, util::kLevelWarn, t0 + at);
  };
  EXPECT_TRUE(admit("a", seconds(0)).Write);
  EXPECT_TRUE(admit("a", seconds(1)).Write);
  // The interval begins with the kind's first record at 0 s, so it is due at 5 s. FirstSuppressed
  // is set for the first record held back and not for the next one.
  const LogLimiter::Verdict third = admit("a", seconds(2));
  EXPECT_FALSE(third.Write);
  EXPECT_TRUE(third.FirstSuppressed);
  EXPECT_EQ(third.Due, t0 + seconds(5));
  const LogLimiter::Verdict fourth = admit("a", seconds(3));
  EXPECT_FALSE(fourth.Write);
  EXPECT_FALSE(fourth.FirstSuppressed);
  // Another kind has a burst of its own.
  EXPECT_TRUE(admit("b", seconds(3)).Write);
  EXPECT_TRUE(limiter.Expired(t0 + seconds(4)).empty());

  // The kind's next record after its interval carries the count of the one before.
  const LogLimiter::Verdict next = admit("a", seconds(6));
  // The old interval ended at 5 s, so this record starts a new one at 6 s. It reports the two held
  // back at 2 s and 3 s.
  EXPECT_TRUE(next.Write);
  EXPECT_EQ(next.Suppressed, 2u);
  EXPECT_TRUE(admit("a", seconds(6) + milliseconds(1)).Write);
  EXPECT_FALSE(admit("a", seconds(7)).Write);

  // Once the intervals end, the counts are told and the kinds forgotten.
  const std::vector<LogLimiter::Summary> expired = limiter.Expired(t0 + seconds(11));
  // Only "a" has a count left, from the record at 7 s; its interval ran from 6 s to 11 s, and the
  // end counts as over. The interval of "b" ended at 8 s with nothing held back, so "b" is
  // forgotten without a summary.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].Kind, "a");
  EXPECT_EQ(expired[0].Suppressed, 1u);
  EXPECT_EQ(limiter.Kinds(), 0u);
  EXPECT_TRUE(admit("a", seconds(12)).Write);
}

TEST_F(LoggerRouting, RepeatedWarningsAndMarkedRecordsAreCountedAndTold) {
  util::slog::SetLevel(util::kLevelDebug);
  util::flog::SetLevel(util::flog::Level::Debug);
  // An interval of 1 ms can end while the loop is still running and let another burst through, so
  // the checks below use lower bounds and sums rather than exact counts.
  util::slog::SetLimit(3, milliseconds(1));
  std::vector<util::Clock::time_point> wakes;
  util::slog::SetSuppressionWake(util::SystemTime(),
                                 [&](util::Clock::time_point due) { wakes.push_back(due); });
  for (int i = 0; i < 10; ++i) {
    // The text differs on each pass, so OfKind names the kind that the ten records share.
    util::flog::Log()
        .OfKind("Packet has invalid checksum")
        .Warn("Packet has invalid checksum: " + std::to_string(i));
    util::flog::Log().Info("info records are not limited");
    // An info record is limited only when marked with Limited; its message then serves as the
    // kind.
    util::flog::Log().Limited().Info("Dropping packet on disabled link");
  }
  // Longer than the interval, so the last one is over when FlushSuppressed runs.
  std::this_thread::sleep_for(milliseconds(2));
  util::slog::FlushSuppressed();
  // The callback refers to the local `wakes`, so it is taken out before that vector goes.
  util::slog::SetSuppressionWake(util::SystemTime(), nullptr);
  util::slog::SetLimit(util::kLogBurst, util::kLogInterval);

  const std::vector<std::string> records = Records();
  const auto count = [&](const std::string& needle) {
    // A summary repeats the kind and could match the needle as well, so summaries are left out.
    return std::count_if(records.begin(), records.end(), [&](const std::string& r) {
      return r.find(needle) != std::string::npos && r.find("Suppressed") == std::string::npos;
    });
  };
  // What the records told was left out, for one kind at one level.
  const auto told = [&](const std::string& level, const std::string& kind) {
    std::uint64_t n = 0;
    for (const std::string& r : records) {
      // rfind with position 0 tests for a prefix. Several intervals can give several summaries, so
      // their counts are added up.
      if (r.rfind(level + " msg=\"Suppressed repeated records\" kind=\"" + kind + "\" count=", 0) ==
          0) {
        n += std::stoull(r.substr(r.find("count=") + 6));
      }
    }
    return n;
  };
  EXPECT_EQ(count("not limited"), 10);
  // The burst, and then the rest (whatever the clock did meanwhile) as counts.
  const auto warnings = count("Packet has invalid checksum: ");
  EXPECT_GE(warnings, 3);
  // Written and held back have to make up the ten that were logged, for example 3 and 7.
  EXPECT_EQ(warnings + told("level=WARN", "Packet has invalid checksum"), 10u);
  const auto marked = count("Dropping packet on disabled link");
  EXPECT_GE(marked, 3);
  EXPECT_EQ(marked + told("level=INFO", "Dropping packet on disabled link"), 10u);
  // The wake callback must run exactly when something was held back.
  EXPECT_EQ(wakes.empty(), warnings == 10 && marked == 10);
}

TEST(LogLevelNames, CaseSensitiveFourNames) {
  EXPECT_EQ(util::ParseLogLevel("debug").value(), util::kLevelDebug);
  EXPECT_EQ(util::ParseLogLevel("info").value(), util::kLevelInfo);
  EXPECT_EQ(util::ParseLogLevel("warn").value(), util::kLevelWarn);
  EXPECT_EQ(util::ParseLogLevel("error").value(), util::kLevelError);
  // Names have to match exactly: another case, a longer form or a leading blank is refused. So is
  // "fatal", which is a level of the field logger.
  for (const char* bad : {"Warn", "WARN", "warning", "fatal", "", " info"}) {
    const auto level = util::ParseLogLevel(bad);
    ASSERT_FALSE(level) << bad;
    EXPECT_EQ(level.error(), util::Error(util::LogError::UnknownLevel, "")) << bad;
  }
}

}  // namespace

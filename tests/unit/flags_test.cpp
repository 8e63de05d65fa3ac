#include "util/flags.hpp"

#include <gtest/gtest.h>

namespace {

using Outcome = util::FlagSet::Outcome;

// Compared byte for byte, tabs included. The program name in the title must match the one the
// parameterized test gives its FlagSet.
const std::string kUsage =
    "Usage of ./ipnode:\n"
    "  -config string\n"
    "    \tConfiguration file\n"
    "  -log-level string\n"
    "    \tDebug level (default \"warn\")\n";

struct FlagCase {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;  // expected standard error text
  std::string config;
  std::string level;
  // Words from the first non-option onwards. A "--" ends the options and is dropped, while a lone
  // "-" is kept as a word.
  std::vector<std::string> rest;
};

// A case that stops parsing: no values to compare.
FlagCase Stop(std::vector<std::string> args, Outcome outcome, std::string message) {
  return FlagCase{std::move(args), outcome, std::move(message), "", "", {}};
}

class FlagsTest : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, ParsesLikeTheNodeCommandLine) {
  const FlagCase& c = GetParam();
  util::FlagSet flags("./ipnode");
  // Defined in the opposite order of the listing: the listing sorts by name.
  const std::string& level = flags.String("log-level", "warn", "Debug level");
  const std::string& config = flags.String("config", "", "Configuration file");
  const util::FlagSet::Parsed r = flags.Parse(c.args);
  EXPECT_EQ(r.Outcome, c.outcome);
  EXPECT_EQ(r.Message, c.message);
  if (c.outcome == Outcome::Ok) {
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(r.Rest, c.rest);
  }
}

// Words are read from left to right and the first one that stops parsing decides the outcome, so
// "-config a -h -x" gives help and not an error about -x. An undefined flag is reported with one
// dash and without its value, "--x=1" as "-x", but a syntax error repeats the whole word. A value
// starts after the first "=", so "-config=a=b" yields "a=b".
INSTANTIATE_TEST_SUITE_P(
    Table, FlagsTest,
    testing::Values(
        FlagCase{{}, Outcome::Ok, "", "", "warn", {}},
        FlagCase{{"-config", "a.lnx"}, Outcome::Ok, "", "a.lnx", "warn", {}},
        FlagCase{{"--config=a.lnx", "--log-level", "info"}, Outcome::Ok, "", "a.lnx", "info", {}},
        FlagCase{{"-config=a=b"}, Outcome::Ok, "", "a=b", "warn", {}},
        FlagCase{{"-config="}, Outcome::Ok, "", "", "warn", {}},
        // The next word is the value even when it looks like an option.
        FlagCase{{"-config", "-log-level"}, Outcome::Ok, "", "-log-level", "warn", {}},
        FlagCase{{"-config", "a", "-config", "b"}, Outcome::Ok, "", "b", "warn", {}},
        // Parsing stops at the first word that is no option; later options are ignored.
        FlagCase{{"-config", "a", "x", "-log-level", "bogus", "-nope"},
                 Outcome::Ok,
                 "",
                 "a",
                 "warn",
                 {"x", "-log-level", "bogus", "-nope"}},
        FlagCase{{"-", "-config", "a"}, Outcome::Ok, "", "", "warn", {"-", "-config", "a"}},
        FlagCase{{"--", "-config", "a"}, Outcome::Ok, "", "", "warn", {"-config", "a"}},
        Stop({"-x"}, Outcome::Error, "flag provided but not defined: -x\n" + kUsage),
        Stop({"-config", "a", "--x=1"}, Outcome::Error,
             "flag provided but not defined: -x\n" + kUsage),
        Stop({"-Config", "a"}, Outcome::Error, "flag provided but not defined: -Config\n" + kUsage),
        Stop({"-config"}, Outcome::Error, "flag needs an argument: -config\n" + kUsage),
        Stop({"-config", "a", "--log-level"}, Outcome::Error,
             "flag needs an argument: -log-level\n" + kUsage),
        Stop({"---x"}, Outcome::Error, "bad flag syntax: ---x\n" + kUsage),
        Stop({"-=x"}, Outcome::Error, "bad flag syntax: -=x\n" + kUsage),
        Stop({"--=x"}, Outcome::Error, "bad flag syntax: --=x\n" + kUsage),
        Stop({"-h"}, Outcome::Help, kUsage), Stop({"-help"}, Outcome::Help, kUsage),
        Stop({"--help"}, Outcome::Help, kUsage), Stop({"-h=1"}, Outcome::Help, kUsage),
        Stop({"-config", "a", "-h", "-x"}, Outcome::Help, kUsage)));

TEST(Flags, ListingWithoutTitle) {
  util::FlagSet flags("prog");
  flags.String("config", "", "Configuration file");
  flags.String("log-level", "warn", "Debug level");
  // Cutting after the first newline removes the title, which Defaults leaves out and Usage adds.
  EXPECT_EQ(flags.Defaults(), kUsage.substr(kUsage.find('\n') + 1));
  EXPECT_EQ(flags.Usage().substr(0, 15), "Usage of prog:\n");
}

}  // namespace

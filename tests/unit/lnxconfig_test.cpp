/*
 * Tests the parser of the node's configuration file by writing text to a temporary file and
 * reading it back through ParseConfig. ParseOk expects a record and ParseErr an error text, and
 * both keep the file just for the call. The tests cover which fields a directive fills, and which
 * message with which line number stops the parse. Bad lines sit in tables that run through one
 * parameterised test. A directive is checked against the lines before it, so the order of lines in
 * the test texts matters.
 */
#include "ip/lnxconfig.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using ip::IPConfig;
using ip::ParseConfig;
using ip::RoutingMode;

// A configuration file that is removed again at the end of the test.
class TempFile {
 public:
  // mkstemp writes the chosen name over the X's, so the template has to be a writable array. The
  // file is then reopened by name in binary mode, which keeps CRLF as given. The unnamed stream
  // closes at the end of its statement, so the content is in the file before the constructor
  // returns.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/ipnode-config-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A, P and AP dereference the parse result without a check, so they are meant for literals that
// are valid.
util::Addr A(const char* s) {
  return *util::Addr::Parse(s);
}
util::Prefix P(const char* s) {
  return *util::Prefix::Parse(s);
}
util::AddrPort AP(const char* s) {
  return *util::AddrPort::Parse(s);
}

// Takes the wording from the address parser itself, so the tables below check that ParseConfig
// passes that text on, without fixing what it says. An input that does parse fails the test here.
// AddrReason and AddrPortReason work in the same way.
std::string PrefixReason(const char* s) {
  const auto parsed = util::Prefix::Parse(s);
  EXPECT_FALSE(parsed);
  return parsed ? std::string() : parsed.error().Text();
}
std::string AddrReason(const char* s) {
  const auto parsed = util::Addr::Parse(s);
  EXPECT_FALSE(parsed);
  return parsed ? std::string() : parsed.error().Text();
}
std::string AddrPortReason(const char* s) {
  const auto parsed = util::AddrPort::Parse(s);
  EXPECT_FALSE(parsed);
  return parsed ? std::string() : parsed.error().Text();
}

IPConfig ParseOk(const std::string& content) {
  TempFile file(content);
  auto config = ParseConfig(file.path());
  // The message after << is evaluated only when the check fails, so error() is not asked of a good
  // result.
  EXPECT_TRUE(config) << config.error().Text();
  // A failed parse yields a default record, so the caller's own checks still run.
  return config.value_or(IPConfig{});
}

std::string ParseErr(const std::string& content) {
  TempFile file(content);
  auto config = ParseConfig(file.path());
  EXPECT_FALSE(config.has_value());
  return config ? "" : config.error().Text();
}

TEST(ParseConfig, ReadsEveryDirective) {
  const IPConfig c = ParseOk(
      "interface if0 10.1.0.1/24 127.0.0.1:5000\n"
      "interface if1 10.10.1.1/24 127.0.0.1:5001\n"
      "neighbor 10.1.0.10 at 127.0.0.1:6001 via if0\n"
      "neighbor 10.10.1.2 at 127.0.0.1:5100 via if1\n"
      "routing static\n"
      "route 0.0.0.0/0 via 10.10.1.2\n"
      "rip originate prefix 10.1.0.1/24\n"
      "rip advertise-to 10.10.1.2\n");
  ASSERT_EQ(c.Interfaces.size(), 2u);
  EXPECT_EQ(c.Interfaces[0].Name, "if0");
  EXPECT_EQ(c.Interfaces[0].AssignedIP, A("10.1.0.1"));
  EXPECT_EQ(c.Interfaces[0].AssignedPrefix, P("10.1.0.0/24"));
  EXPECT_EQ(c.Interfaces[0].UDPAddr, AP("127.0.0.1:5000"));
  EXPECT_EQ(c.Interfaces[1].Name, "if1");
  ASSERT_EQ(c.Neighbors.size(), 2u);
  EXPECT_EQ(c.Neighbors[0].DestAddr, A("10.1.0.10"));
  EXPECT_EQ(c.Neighbors[0].UDPAddr, AP("127.0.0.1:6001"));
  EXPECT_EQ(c.Neighbors[0].InterfaceName, "if0");
  EXPECT_EQ(c.Neighbors[1].InterfaceName, "if1");
  EXPECT_EQ(c.RoutingMode, RoutingMode::Static);
  ASSERT_EQ(c.StaticRoutes.size(), 1u);
  EXPECT_EQ(c.StaticRoutes.at(P("0.0.0.0/0")), A("10.10.1.2"));
  EXPECT_EQ(c.OriginatingPrefixes, std::vector<util::Prefix>{P("10.1.0.0/24")});
  EXPECT_EQ(c.RipNeighbors, std::vector<util::Addr>{A("10.10.1.2")});
}

TEST(ParseConfig, EmptyCommentAndBlankFilesGiveEmptyRecord) {
  // A line that starts with a blank is skipped whole, so the malformed interface directive in the
  // last text is no error. A # needs no blank after it.
  for (const char* content : {"", "\n\n", "# only a comment\n\n   \n#interface if0 x y\n",
                              " interface if0 garbage\n  anything at all"}) {
    const IPConfig c = ParseOk(content);
    EXPECT_TRUE(c.Interfaces.empty()) << content;
    EXPECT_TRUE(c.Neighbors.empty());
    EXPECT_TRUE(c.StaticRoutes.empty());
    EXPECT_TRUE(c.OriginatingPrefixes.empty());
    EXPECT_TRUE(c.RipNeighbors.empty());
    EXPECT_EQ(c.RoutingMode, RoutingMode::None);
  }
}

TEST(ParseConfig, LinesEdgeCases) {
  // CRLF line ends, a last line without a line end, trailing words, runs of blanks for the
  // scanned directives.
  const IPConfig c = ParseOk(
      "interface if0 10.0.0.1/24 127.0.0.1:5000 trailing words\r\n"
      "neighbor 10.0.0.2  at\t127.0.0.1:5001 via if9\r\n"
      "routing rip\n"
      "routing static extra words\n"
      "route 10.0.0.1/24 via 10.0.0.2\n"
      "route 10.0.0.1/24 via 10.0.0.3\n"
      "route 10.0.0.0/24 via 10.0.0.4\n"
      "rip originate prefix 10.0.0.7/24 ignored\n"
      "rip originate prefix 10.0.0.0/24\n"
      "rip advertise-to 10.0.0.2\n"
      "rip advertise-to 10.0.0.2");
  ASSERT_EQ(c.Interfaces.size(), 1u);
  EXPECT_EQ(c.Interfaces[0].UDPAddr, AP("127.0.0.1:5000"));
  // The carriage return at the end of the line does not become part of the interface name.
  ASSERT_EQ(c.Neighbors.size(), 1u);
  EXPECT_EQ(c.Neighbors[0].InterfaceName, "if9");  // not checked against the interfaces
  EXPECT_EQ(c.RoutingMode, RoutingMode::Static);   // the last routing line wins
  // Route prefixes are kept as written: 10.0.0.1/24 and 10.0.0.0/24 are different keys.
  ASSERT_EQ(c.StaticRoutes.size(), 2u);
  // A second line for the same key replaces the first, so three route lines leave two routes.
  EXPECT_EQ(c.StaticRoutes.at(P("10.0.0.1/24")), A("10.0.0.3"));
  EXPECT_EQ(c.StaticRoutes.at(P("10.0.0.0/24")), A("10.0.0.4"));
  EXPECT_EQ(c.OriginatingPrefixes, (std::vector<util::Prefix>{P("10.0.0.0/24"), P("10.0.0.0/24")}));
  EXPECT_EQ(c.RipNeighbors, (std::vector<util::Addr>{A("10.0.0.2"), A("10.0.0.2")}));
}

// `reason` is the text after the line number; the test puts the prefix in front of it.
struct BadLine {
  std::string line;
  std::string reason;
};

// Instantiated twice, as Table and as Tcp, so a group of directives can bring its own cases.
class BadLineTest : public testing::TestWithParam<BadLine> {};

// Each bad line follows a valid interface and neighbour, so it is line 3.
TEST_P(BadLineTest, ReportsLineAndReason) {
  // A valid line follows the bad one, so the check also shows that later good input does not hide
  // the error.
  const std::string content =
      "interface if0 10.0.0.1/24 127.0.0.1:5000\n"
      "neighbor 10.0.0.2 at 127.0.0.1:5001 via if0\n" +
      GetParam().line + "\nrouting static\n";
  EXPECT_EQ(ParseErr(content), "Parse error on line 3:  " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadLineTest,
    testing::Values(
        BadLine{"foo bar", "Unrecognized token foo"},
        BadLine{"Interface if1 10.1.0.1/24 127.0.0.1:5002", "Unrecognized token Interface"},
        BadLine{"interface\tif1 10.1.0.1/24 127.0.0.1:5002", "Unrecognized token interface\tif1"},
        BadLine{"interface if1 10.1.0.1/24", "unexpected EOF"},
        BadLine{"interface", "unexpected EOF"},
        BadLine{"interface if1 10.1.0.1 127.0.0.1:5002", PrefixReason("10.1.0.1")},
        BadLine{"interface if1 10.1.0.1/33 127.0.0.1:5002", PrefixReason("10.1.0.1/33")},
        BadLine{"interface if1 10.1.0.1/24 127.0.0.1", AddrPortReason("127.0.0.1")},
        BadLine{"interface if1 10.1.0.1/24 127.0.0.1:65536", AddrPortReason("127.0.0.1:65536")},
        BadLine{"neighbor 10.0.0.3 at 127.0.0.1:5001", "unexpected EOF"},
        BadLine{"neighbor 10.0.0.3 by 127.0.0.1:5001 via if0", "input does not match format"},
        BadLine{"neighbor 10.0.0.256 at 127.0.0.1:5001 via if0", AddrReason("10.0.0.256")},
        BadLine{"neighbor 10.0.0.3 at 127.0.0.1:x via if0", AddrPortReason("127.0.0.1:x")},
        BadLine{"routing", "routing directive must have format:  routing <type>"},
        BadLine{"routing Static", "Invalid routing type:  Static"},
        BadLine{"routing  static", "Invalid routing type:  "},
        BadLine{"route 10.0.0.0/24 via", "unexpected EOF"},
        BadLine{"route 10.0.0.0/24 10.0.0.2", "input does not match format"},
        BadLine{"route 10.0.0/24 via 10.0.0.2", PrefixReason("10.0.0/24")},
        BadLine{"route 10.0.0.0/24 via 10.0.0.2/32", AddrReason("10.0.0.2/32")},
        BadLine{"rip", "Usage:  rip [cmd] ..."},
        BadLine{"rip originate", "Usage:  rip originate prefix <prefix>"},
        BadLine{"rip originate prefix", "Usage:  rip originate prefix <prefix>"},
        BadLine{"rip originate 10.0.0.0/24 10.0.0.0/24", "Usage:  rip originate prefix <prefix>"},
        BadLine{"rip originate prefix 10.0.0", PrefixReason("10.0.0")},
        BadLine{"rip originate prefix 10.9.0.1/24", "No matching prefix 10.9.0.0/24 in config"},
        BadLine{"rip originate prefix 10.0.0.1/16", "No matching prefix 10.0.0.0/16 in config"},
        BadLine{"rip advertise-to", "Usage:  rip advertise-to <neighbor IP>"},
        BadLine{"rip advertise-to 10.0.0.9", "RIP neighbor 10.0.0.9 is not a neighbor IP"},
        BadLine{"rip advertise-to nope", AddrReason("nope")},
        BadLine{"rip  originate prefix 10.0.0.0/24", "Unrecognized RIP command "},
        BadLine{"rip Originate prefix 10.0.0.0/24", "Unrecognized RIP command Originate"},
        BadLine{"rip timers", "Usage:  rip timers <update> <timeout> <garbage>"},
        BadLine{"rip timers 5 30", "Usage:  rip timers <update> <timeout> <garbage>"},
        BadLine{"rip timers 0 30 20", "Invalid RIP timer:  0"},
        BadLine{"rip timers 5 -30 20", "Invalid RIP timer:  -30"},
        BadLine{"rip timers 5 30 2x", "Invalid RIP timer:  2x"},
        BadLine{"rip timers 5 30 86401", "Invalid RIP timer:  86401"},
        BadLine{"rip timers 5 99999999999 20", "Invalid RIP timer:  99999999999"},
        BadLine{"rip timers 30 30 120",
                "RIP timeout 30 must be longer than the update interval 30"},
        BadLine{"rip timers  5 30 20", "Invalid RIP timer:  "}));

// Without a timers line the record holds 30, 180 and 120. A later line replaces all three values,
// and words after the third are ignored.
TEST(ParseConfig, RipTimersDefaultToTheStandardOnesAndTheLastLineWins) {
  const IPConfig none = ParseOk("routing rip\n");
  EXPECT_EQ(none.RipTimers.Update, 30);
  EXPECT_EQ(none.RipTimers.Timeout, 180);
  EXPECT_EQ(none.RipTimers.Garbage, 120);
  const IPConfig c = ParseOk("rip timers 10 60 40\nrip timers 5 30 20 trailing\n");
  EXPECT_EQ(c.RipTimers.Update, 5);
  EXPECT_EQ(c.RipTimers.Timeout, 30);
  EXPECT_EQ(c.RipTimers.Garbage, 20);
}

TEST(ParseConfig, CrossChecksSeeOnlyEarlierLines) {
  EXPECT_EQ(ParseErr("rip originate prefix 10.0.0.7/24\n"
                     "interface if0 10.0.0.1/24 127.0.0.1:5000\n"),
            "Parse error on line 1:  No matching prefix 10.0.0.0/24 in config");
  EXPECT_EQ(ParseErr("rip advertise-to 10.0.0.2\n"
                     "neighbor 10.0.0.2 at 127.0.0.1:5001 via if0\n"),
            "Parse error on line 1:  RIP neighbor 10.0.0.2 is not a neighbor IP");
}

TEST(ParseConfig, LineNumbersCountCommentsAndBlankLines) {
  EXPECT_EQ(ParseErr("# nodes\n\ninterface if0 10.0.0.1/24 127.0.0.1:5000\n   \nrouting\n"),
            "Parse error on line 5:  routing directive must have format:  routing <type>");
}

TEST(ParseConfig, FileThatCannotBeReadIsAnError) {
  auto config = ParseConfig("/nonexistent/ipnode/config.lnx");
  ASSERT_FALSE(config.has_value());
  // An error about the file itself carries no line number, unlike the parse errors above.
  EXPECT_EQ(config.error().Text(), "Unable to open file");
  // A directory opens but cannot be read: reported, not taken for an empty configuration.
  auto dir_config = ParseConfig("/tmp");
  ASSERT_FALSE(dir_config.has_value());
  EXPECT_EQ(dir_config.error().Text(), "Unable to read file");
}

TEST(ParseConfig, OverlongLineStopsWithError) {
  // The limit is 65,535 bytes, not counting the line end. It applies to comment lines too,
  // although their content is ignored.
  const std::string longest_ok = "#" + std::string(65534, 'x');  // 65535 bytes
  const IPConfig c = ParseOk(longest_ok + "\ninterface if0 10.0.0.1/24 127.0.0.1:5000\n");
  EXPECT_EQ(c.Interfaces.size(), 1u);

  const std::string too_long = "#" + std::string(65535, 'x');  // 65536 bytes
  EXPECT_EQ(ParseErr("interface if0 10.0.0.1/24 127.0.0.1:5000\n" + too_long + "\n"),
            "Parse error on line 2:  line too long");
  // The limit also holds for a last line without a line end.
  EXPECT_EQ(ParseErr(too_long), "Parse error on line 1:  line too long");
}

}  // namespace

namespace {

// `tcp <profile> [<algorithm>]`: the node's TCP defaults; files without it read as before.
TEST(ParseConfig, TcpDefaults) {
  struct Case {
    std::string lines;
    std::string profile, congestion;
  };
  const Case cases[] = {
      {"", "", ""},
      {"tcp standard\n", "standard", ""},
      {"tcp standard cubic\n", "standard", "cubic"},
      {"tcp classic tahoe\n", "classic", "tahoe"},
      {"tcp standard reno\ntcp standard newreno\n", "standard", "newreno"},
      {"tcp classic none\n", "classic", "none"},
  };
  // Of two tcp lines the last wins: reno and then newreno gives newreno. A line may name the
  // profile alone, and both profiles accept an algorithm after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const IPConfig config = ParseOk("interface if0 10.0.0.1/24 127.0.0.1:5000\n" + c.lines);
    EXPECT_EQ(config.TcpProfile, c.profile);
    EXPECT_EQ(config.TcpCongestion, c.congestion);
  }
}

// Unlike routing and rip timers, tcp does not ignore trailing words: one after the algorithm
// breaks the format. Profile and algorithm are also checked as a pair, so cubic is fine with
// standard but refused with classic.
INSTANTIATE_TEST_SUITE_P(
    Tcp, BadLineTest,
    testing::Values(BadLine{"tcp", "tcp directive must have format:  tcp <profile> [<algorithm>]"},
                    BadLine{"tcp standard cubic more",
                            "tcp directive must have format:  tcp <profile> [<algorithm>]"},
                    BadLine{"tcp modern", "Invalid tcp profile:  modern"},
                    BadLine{"tcp Standard", "Invalid tcp profile:  Standard"},
                    BadLine{"tcp standard vegas", "Invalid congestion control:  vegas"},
                    BadLine{"tcp classic cubic",
                            "Congestion control cubic needs the standard profile"}));

}  // namespace

#include "ip/host_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace {

using ip::IPConfig;

IPConfig Parse(const std::string& content) {
  char name[] = "/tmp/ipnode-names-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << content;
  auto config = ip::ParseConfig(name);
  std::remove(name);
  EXPECT_TRUE(config) << config.error().Text();
  return config.value_or(IPConfig{});
}

util::AddrPort AP(const char* s) {
  // The result is dereferenced unchecked, so s must be a valid address and port.
  return *util::AddrPort::Parse(s);
}

TEST(NamedEndpoint, TellsNamesFromAddressesAndFaults) {
  using ip::NameError;
  struct Case {
    const char* text;
    const char* host;  // nullptr: not a named endpoint, for the reason in `code`
    int port;
    NameError code = NameError::BadHost;
  };
  const Case cases[] = {
      {"r1:5000", "r1", 5000},
      {"r1.lab.svc.cluster.local:1", "r1.lab.svc.cluster.local", 1},
      {"machine-2:65535", "machine-2", 65535},
      {"127.0.0.1:5000", nullptr, 0},   // an address, as always
      {"10.0.0.256:5000", nullptr, 0},  // a mistyped address is no name
      {"r1:65536", nullptr, 0, NameError::BadPort},
      {"r1:x", nullptr, 0, NameError::BadPort},
      {"r1:", nullptr, 0, NameError::BadPort},
      {"r1", nullptr, 0, NameError::NoPort},
      {":5000", nullptr, 0},
      {"r 1:5000", nullptr, 0},
      {"-r1:5000", nullptr, 0},
  };
  for (const Case& c : cases) {
    const auto named = ip::ParseNamedEndpoint(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(named) << c.text;
      EXPECT_EQ(named.error(), util::Error(c.code, "")) << c.text;
      continue;
    }
    ASSERT_TRUE(named) << c.text;
    EXPECT_EQ(named->Host, c.host);
    EXPECT_EQ(named->Port, c.port);
  }
}

TEST(HostNames, NamesAreKeptWithTheirLinesAndLiteralsAsBefore) {
  const IPConfig c = Parse(
      "# a node on two machines\n"
      "interface if0 10.0.0.1/24 0.0.0.0:5000\n"
      "neighbor 10.0.0.2 at r2:5001 via if0\n"
      "neighbor 10.0.0.3 at 127.0.0.1:5002 via if0\n");
  EXPECT_EQ(c.Interfaces[0].UDPAddr, AP("0.0.0.0:5000"));
  EXPECT_EQ(c.Interfaces[0].UDPHost, "");
  EXPECT_EQ(c.Neighbors[0].UDPHost, "r2");
  EXPECT_EQ(c.Neighbors[0].UDPAddr.Port(), 5001);
  EXPECT_EQ(c.Neighbors[0].Line, 3);
  EXPECT_EQ(c.Neighbors[1].UDPAddr, AP("127.0.0.1:5002"));
  EXPECT_EQ(c.Neighbors[1].UDPHost, "");
}

TEST(HostNames, ResolvesEachNameOnceAndRetriesOneThatAppearsLater) {
  IPConfig c = Parse(
      "interface if0 10.0.0.1/24 h1:5000\n"
      "neighbor 10.0.0.2 at r2:5001 via if0\n"
      "neighbor 10.0.0.3 at r2:5002 via if0\n");
  std::map<std::string, int> asked;
  const auto lookup = [&asked](const std::string& name, std::string* why) {
    const int n = ++asked[name];
    if (name == "r2" && n < 3) {  // its record appears on the third try
      *why = "Name or service not known";
      return std::optional<util::Addr>();
    }
    return std::optional<util::Addr>(*util::Addr::Parse(name == "h1" ? "192.0.2.1" : "192.0.2.2"));
  };
  ASSERT_TRUE(ip::ResolveHostNames(c, std::chrono::seconds(20), lookup));
  EXPECT_EQ(asked["h1"], 1);
  EXPECT_EQ(asked["r2"], 3);
  EXPECT_EQ(c.Interfaces[0].UDPAddr, AP("192.0.2.1:5000"));
  EXPECT_EQ(c.Neighbors[0].UDPAddr, AP("192.0.2.2:5001"));
  EXPECT_EQ(c.Neighbors[1].UDPAddr, AP("192.0.2.2:5002"));
}

TEST(HostNames, ANameThatNeverResolvesNamesItsLine) {
  IPConfig c = Parse(
      "interface if0 10.0.0.1/24 127.0.0.1:5000\n"
      "\n"
      "neighbor 10.0.0.2 at nowhere:5001 via if0\n");
  const auto lookup = [](const std::string&, std::string* why) {
    *why = "Name or service not known";
    return std::optional<util::Addr>();
  };
  const auto result = ip::ResolveHostNames(c, std::chrono::milliseconds(0), lookup);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "Line 3: host name nowhere did not resolve to an IPv4 address within 0 s "
            "(Name or service not known)");
}

TEST(HostNames, AFileWithoutNamesAsksNothing) {
  IPConfig c = Parse("interface if0 10.0.0.1/24 127.0.0.1:5000\n");
  bool asked = false;
  const auto lookup = [&asked](const std::string&, std::string*) {
    asked = true;
    return std::optional<util::Addr>();
  };
  EXPECT_TRUE(ip::ResolveHostNames(c, std::chrono::seconds(1), lookup));
  EXPECT_FALSE(asked);
}

}  // namespace

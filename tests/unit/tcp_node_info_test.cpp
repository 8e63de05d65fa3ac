// The socket listing, the ephemeral port pool, the table refresh and argument parsing.
#include "tcp/tcpcommands/args.hpp"
#include "tcp_proto_fixture.hpp"

namespace tcptest {
namespace {

// Fields are right-aligned to widths 3, 10, 5, 10, 5 and 12 with one blank between them, and the
// expected rows below depend on the same widths.
const std::string kHeader = "SID      LAddr LPort      RAddr RPort       Status\n";

TEST(PrintSocketTableTest, EmptyTableIsTheHeaderAlone) {
  EXPECT_EQ(NewNode(nullptr).PrintSocketTable(), kHeader);
}

TEST(PrintSocketTableTest, RowsInAscendingSidWhateverTheMapsYield) {
  // Sids go in as 5, 0, 10, 2, alternating neither by kind nor by size, so the listing has to
  // merge listeners and connections and sort them as numbers: as text, 10 would come before 2.
  info::NodeInfo& node = NewNode(nullptr);
  node.SocketTable.AddListener(std::make_shared<tcp::socket::VTCPListener>(5, 80));
  node.SocketTable.AddListener(std::make_shared<tcp::socket::VTCPListener>(0, 9999));
  node.SocketTable.AddConn(tcp::socket::CreateVTCPConn(10, 0xC0A80164, 65535, 0x0A000002, 9999,
                                                       SocketState::TimeWait, 0, 0, {}));
  node.SocketTable.AddConn(tcp::socket::CreateVTCPConn(2, 0x0A000001, 1024, 0x0A000002, 9999,
                                                       SocketState::Established, 0, 0, {}));
  EXPECT_EQ(node.PrintSocketTable(), kHeader +
                                         "  0    0.0.0.0  9999    0.0.0.0     0       LISTEN\n"
                                         "  2   10.0.0.1  1024   10.0.0.2  9999  ESTABLISHED\n"
                                         "  5    0.0.0.0    80    0.0.0.0     0       LISTEN\n"
                                         " 10 192.168.1.100 65535   10.0.0.2  9999    TIME_WAIT\n");
}

TEST(RefreshTest, RemovesClosedConnectionsAndReturnsTheirPorts) {
  info::NodeInfo& node = NewNode(nullptr);
  const std::uint16_t port = *proto::GetNewPort(node);
  // The port is tied to sid 3, the connection created next, because the refresh gives a port back
  // on behalf of the socket that owns it.
  node.EphemeralPorts.SetOwner(port, 3);
  auto closed =
      tcp::socket::CreateVTCPConn(3, kLocalIP, port, kRemoteIP, 80, SocketState::Closed, 0, 0, {});
  // TIME_WAIT is still a live entry, so the refresh must count one removal and keep sid 4.
  auto open = MakeConn(SocketState::TimeWait, nullptr, 1000, 5000, 4);
  node.SocketTable.AddConn(closed);
  node.SocketTable.AddConn(open);
  EXPECT_EQ(proto::RefreshSocketTableOnce(node), 1);
  EXPECT_EQ(node.SocketTable.FindConn(3), nullptr);
  EXPECT_NE(node.SocketTable.FindConn(4), nullptr);
  EXPECT_FALSE(node.EphemeralPorts.InUse(port));
}

TEST(EphemeralPortsTest, HandsOutEachFreePortOnceSkipsListenersAndEndsWhenExhausted) {
  info::NodeInfo& node = NewNode(nullptr);
  std::vector<bool> seen(65536, false);
  // Ports 1024 to 65535 make 64512, so 64510 draws leave exactly two, whatever order the pool
  // hands them out in.
  for (int i = 0; i < 64510; ++i) {
    auto p = proto::GetNewPort(node);
    ASSERT_TRUE(p.has_value());
    ASSERT_GE(*p, 1024);
    ASSERT_FALSE(seen[*p]);
    seen[*p] = true;
  }
  std::vector<std::uint16_t> left;
  for (int p = 1024; p < 65536; ++p) {
    if (!seen[p]) left.push_back(static_cast<std::uint16_t>(p));
  }
  ASSERT_EQ(left.size(), 2u);
  // Binding marks the port in the socket table, not in the pool, so GetNewPort has to consult
  // both.
  node.SocketTable.BindPort(left[0]);  // a listener holds one of the two
  EXPECT_EQ(proto::GetNewPort(node), left[1]);
  EXPECT_EQ(proto::GetNewPort(node), std::nullopt);
  node.EphemeralPorts.Release(left[1]);
  EXPECT_EQ(proto::GetNewPort(node), left[1]);
}

TEST(EphemeralPortsTest, OnlyTheOwningSocketReturnsAPort) {
  info::EphemeralPorts ports;
  const std::uint16_t p = *ports.Take();
  ports.SetOwner(p, 7);
  ports.ReleaseOwned(p, 8);  // a server connection on the same port number
  EXPECT_TRUE(ports.InUse(p));
  ports.ReleaseOwned(p, 7);
  EXPECT_FALSE(ports.InUse(p));
}

TEST(ArgsTest, SignedIntegersAsTheCommandsReadThem) {
  using tcpcommands::ParseInt;
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("+42"), 42);
  EXPECT_EQ(ParseInt("-1"), -1);
  EXPECT_EQ(ParseInt("007"), 7);
  // The magnitude is one more than INT64_MAX, so it fits only with the minus sign; the same digits
  // without it are rejected below.
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", "1.5", "0x10", " 1", "1 ", "1e3", "9223372036854775808"}) {
    EXPECT_EQ(ParseInt(bad), std::nullopt) << bad;
  }
}

TEST(ArgsTest, PortsForConnectAreUnsigned16Bit) {
  using tcpcommands::ParseUint16;
  EXPECT_EQ(ParseUint16("0"), 0);
  EXPECT_EQ(ParseUint16("65535"), 65535);
  // Even a sign that would not change the value is refused, and so are trailing characters after
  // valid digits.
  for (const char* bad : {"65536", "+1", "-0", "", "80a"}) {
    EXPECT_EQ(ParseUint16(bad), std::nullopt) << bad;
  }
}

TEST(ArgsTest, DataWordsAreJoinedWithSingleBlanks) {
  // "s 1 a  b" splits into "1", "a", "", "b": the empty word keeps the double blank.
  EXPECT_EQ(tcpcommands::JoinFrom({"1", "a", "", "b"}, 1), "a  b");
  // The second argument is the index of the first word to join; an index just past the last word
  // gives an empty string.
  EXPECT_EQ(tcpcommands::JoinFrom({"1"}, 1), "");
}

}  // namespace
}  // namespace tcptest

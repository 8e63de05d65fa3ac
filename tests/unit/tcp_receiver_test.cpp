// Receive path: placement of arriving data, held early arrivals, answers, the peer's FIN with
// or ahead of data, resets, and window updates after reads.
#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

constexpr std::uint32_t kAckN = 1000;  // next byte expected from the peer
constexpr std::uint32_t kOurs = 5000;  // our next byte

// RcvNxt 1000, with `unread` bytes already waiting below it (they shrink the window).
Endpoint Receiver(std::uint32_t unread = 0) {
  // Starts RcvNxt `unread` bytes early so the filler arrives as ordinary data and brings it to
  // 1000. With 65495 unread the window left is 65535 - 65495 = 40. The subtraction may wrap below
  // zero, which is fine for 32-bit sequence numbers.
  Endpoint e = Make(SocketState::Established, kOurs, kAckN - unread);
  if (unread != 0) {
    e.Arrive(Data(kAckN - unread, kOurs, unread), t0);
    // The setup's own answer and wake-up are discarded here, otherwise they would be counted with
    // those of the arrivals under test.
    e.Sent();
    e.Woken();
  }
  return e;
}

struct Arrival {
  std::uint32_t seq;
  std::uint32_t len;
};

struct ReceiveCase {
  const char* name;
  std::uint32_t unread_before;
  std::vector<Arrival> arrivals;
  std::vector<std::uint32_t> answers;  // acknowledgement numbers of the answers, in order
  // RcvNxt after all arrivals; it also bounds the range of ring bytes whose content is checked.
  std::uint32_t final_ack;
  // Window in the last answer. It is compared only if an answer was sent, so the 0 in the case
  // without answers is not checked.
  std::uint16_t last_window;
  // Number of separate ranges still held, not bytes.
  std::size_t held_after;
};

// In "partial overlap", bytes 950..1049 arrive, the 50 below 1000 are dropped and the window
// becomes 65535 - 50 = 65485. In "merge stops", the window covers 1000..1149, so of the held
// 1100..1299 only 1100..1149 is taken once the gap closes, giving 1150 and window 0.
const ReceiveCase kReceiveCases[] = {
    {"in order", 0, {{1000, 100}}, {1100}, 1100, 65435, 0},
    {"entirely old", 0, {{900, 50}}, {1000}, 1000, 65535, 0},
    {"partial overlap", 0, {{950, 100}}, {1050}, 1050, 65485, 0},
    {"cut at the window's right edge (window 40)", 65495, {{1000, 100}}, {1040}, 1040, 0, 0},
    {"beyond the window", 65495, {{1040, 10}}, {1000}, 1000, 40, 0},
    {"one byte into a zero window", 65535, {{1000, 1}}, {1000}, 1000, 0, 0},
    {"out of order, then the gap is filled",
     0,
     {{1200, 100}, {1100, 100}, {1000, 100}},
     {1000, 1000, 1300},
     1300,
     65235,
     0},
    {"a duplicate early arrival is held once",
     0,
     {{1100, 100}, {1100, 100}, {1000, 100}},
     {1000, 1000, 1200},
     1200,
     65335,
     0},
    {"held segment already covered", 0, {{1050, 20}, {1000, 100}}, {1000, 1100}, 1100, 65435, 0},
    {"a gap remains", 0, {{1200, 100}, {1000, 100}}, {1000, 1100}, 1100, 65435, 1},
    {"merge stops at the window's right edge (window 150)",
     65385,
     {{1100, 200}, {1000, 100}},
     {1000, 1150},
     1150,
     0,
     0},
    {"empty segments at or past RcvNxt are not answered",
     0,
     {{1000, 0}, {1200, 0}},
     {},
     1000,
     0,
     0},
    {"an empty segment just before RcvNxt (a zero-window probe) is",
     65535,
     {{999, 0}},
     {1000},
     1000,
     0,
     0},
};

TEST(TcpReceivePath, EarlyArrivalsAreHeldOnceAndWithinTheWindow) {
  Endpoint e = Receiver(65535 - 300);  // window 300: bytes 1000..1299
  struct Step {
    Arrival arrival;
    // Both totals are cumulative, counted after this step.
    std::size_t ranges;
    std::size_t bytes;
  };
  // Ranges that touch are not joined: 1100..1199 and 1200..1249 count as two. The fourth step
  // covers 1040..1339 and adds 10 bytes below and 50 above what is held, so 200 becomes 260 and
  // two more ranges appear.
  const Step steps[] = {
      {{1100, 100}, 1, 100},  // 1100..1199
      {{1150, 100}, 2, 150},  // only 1200..1249 is new
      {{1050, 200}, 3, 200},  // only 1050..1099 is new
      {{1040, 300}, 5, 260},  // 1040..1049 and 1250..1299; the rest is past the window
      {{1320, 10}, 5, 260},   // wholly past the window
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.arrival.seq);
    e.Arrive(Data(k.arrival.seq, kOurs, k.arrival.len), t0);
    EXPECT_EQ(e->EarlyArrivals.Ranges(), k.ranges);
    EXPECT_EQ(e->EarlyArrivals.Bytes(), k.bytes);
  }
  EXPECT_EQ(e->RcvNxt.Raw(), kAckN);
  // The 40 missing bytes 1000..1039 join the 260 held ones, filling the window of 300 exactly.
  e.Arrive(Data(1000, kOurs, 40), t0);
  EXPECT_EQ(e->RcvNxt.Raw(), 1300u);  // up to the right edge, every byte once
  EXPECT_EQ(e->EarlyArrivals.Ranges(), 0u);
  std::vector<std::uint8_t> got = e.Read(65535);
  // Drops the 65235 filler bytes the endpoint started with, leaving only what this test sent.
  got.erase(got.begin(), got.begin() + (65535 - 300));
  EXPECT_EQ(got, PatternBytes(1000, 300));
}

TEST(TcpReceivePath, DataPlacementAndAnswers) {
  for (const ReceiveCase& k : kReceiveCases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Receiver(k.unread_before);
    // All arrivals go in before any answer is collected, so the answers below cover the whole
    // sequence in order.
    for (const Arrival& a : k.arrivals) e.Arrive(Data(a.seq, kOurs, a.len), t0);
    std::vector<std::uint32_t> answers;
    std::uint16_t window = 0;
    for (const auto& p : e.Sent()) {
      EXPECT_EQ(p.Header.SeqNum, kOurs);
      EXPECT_TRUE(p.Payload.empty());
      EXPECT_EQ(p.Header.Flags, wire::kAck);
      answers.push_back(p.Header.AckNum);
      // Overwritten on each pass, so the last answer's window remains.
      window = p.Header.WindowSize;
    }
    EXPECT_EQ(answers, k.answers);
    if (!answers.empty()) {
      EXPECT_EQ(window, k.last_window);
    }
    EXPECT_EQ(e->RcvNxt.Raw(), k.final_ack);
    EXPECT_EQ(e->EarlyArrivals.Ranges(), k.held_after);
    // Must run before the Read below, which can make the ring give its storage back. The loop is
    // empty when nothing was accepted.
    for (std::uint32_t s = kAckN; s != k.final_ack; ++s) {
      std::uint8_t byte;
      e->ReceiveBuffer.CopyOut(Seq(s), {&byte, 1});
      ASSERT_EQ(byte, Pattern(s)) << "ring byte " << s;
    }
    // Filler plus newly accepted bytes: with window 40 and 100 arriving, 65495 + 40 = 65535. In
    // this table the sum is either at most 300 or at least 65495, so both storage outcomes are
    // exercised.
    const std::uint32_t held = k.unread_before + (k.final_ack - kAckN);
    EXPECT_EQ(e.Read(65535).size(), held);
    // Everything read: a ring that needed no more than its small first storage gives it back
    // until more arrives; one grown to the window keeps it for the connection's life.
    EXPECT_EQ(e->ReceiveBuffer.Allocated(), held > tcp::CircularBuffer::kInitialStorage);
  }
}

// Within a reader's batch of arrivals, the driver holds an acknowledgement owed for in-order
// data until the batch ends; every other answer leaves at once.
TEST(TcpReceivePath, OnlyInOrderDataOwesAnAcknowledgementThatMayWait) {
  struct Case {
    const char* name;
    std::uint32_t unread_before;
    std::vector<wire::TcpPacket> before;  // arrivals that set the case up
    wire::TcpPacket last;
    bool owed;
  };
  // For "leaving less than a segment of window", 64000 unread leaves 1535, and 500 more bytes
  // leave 1035, below the 1360 of a full segment. In the last case "def" and its FIN wait at 1003
  // until 1000..1002 arrive.
  const Case cases[] = {
      {"in order", 0, {}, Data(1000, kOurs, 1360), true},
      {"in order after in order", 0, {Data(1000, kOurs, 1360)}, Data(2360, kOurs, 1360), true},
      {"out of order", 0, {}, Data(1100, kOurs, 100), false},
      {"filling a gap", 0, {Data(1100, kOurs, 100)}, Data(1000, kOurs, 100), false},
      {"while a gap remains", 0, {Data(1200, kOurs, 100)}, Data(1000, kOurs, 100), false},
      {"entirely old", 0, {}, Data(900, kOurs, 50), false},
      {"partial overlap", 0, {}, Data(950, kOurs, 100), false},
      {"cut at the window's right edge", 65495, {}, Data(1000, kOurs, 100), false},
      {"leaving less than a segment of window", 64000, {}, Data(1000, kOurs, 500), false},
      {"zero-window probe", 65535, {}, Seg(wire::kAck, 999, kOurs), false},
      {"with a FIN", 0, {}, Seg(wire::kFinAck, 1000, kOurs, 65535, Text("bye")), false},
      {"completing the stream before an early FIN",
       0,
       {Seg(wire::kFinAck, 1003, kOurs, 65535, Text("def"))},
       Data(1000, kOurs, 3),
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Receiver(k.unread_before);
    for (const auto& seg : k.before) e.Arrive(seg, t0);
    e.Sent();
    e.Arrive(k.last, t0);
    // Checked before Sent(), which is expected to return an acknowledgement in the owed cases too.
    EXPECT_EQ(e.AckOwed(), k.owed);
    const auto sent = e.Sent();
    ASSERT_FALSE(sent.empty());
    // Owed or not, the answer is the same cumulative acknowledgement.
    EXPECT_EQ(sent.back().Header.AckNum, e->AckField().Raw());
    EXPECT_EQ(sent.back().Header.WindowSize, e->RcvWnd());
  }
}

TEST(TcpReceivePath, HeldPayloadWithoutSharedStorageIsCopied) {
  Endpoint e = Receiver();
  {
    wire::TcpPacket early = Data(1100, kOurs, 100);
    // The bytes are taken out while Storage still backs the payload; only then is the payload
    // pointed at them and Storage dropped.
    std::vector<std::uint8_t> bytes(early.Payload.begin(), early.Payload.end());
    early.Payload = bytes;
    early.Storage.reset();
    e.Arrive(early, t0);
    std::fill(bytes.begin(), bytes.end(), 0);  // the caller reuses its buffer
  }
  e.Arrive(Data(1000, kOurs, 100), t0);
  EXPECT_EQ(e->RcvNxt.Raw(), 1200u);
  // The second hundred bytes would not match the pattern if the held segment still referred to the
  // buffer zeroed above.
  EXPECT_EQ(e.Read(200), PatternBytes(1000, 200));
}

TEST(TcpReceivePath, ArrivingDataWakesReaders) {
  Endpoint e = Receiver();
  e.Arrive(Seg(wire::kAck, kAckN, kOurs), t0);
  EXPECT_FALSE(e.Woken());
  e.Arrive(Data(1100, kOurs, 10), t0);  // held: nothing to read yet
  EXPECT_FALSE(e.Woken());
  // Bytes 1000..1009 do not reach the held range at 1100, but they are readable, and that is
  // enough to wake.
  e.Arrive(Data(1000, kOurs, 10), t0);
  EXPECT_TRUE(e.Woken());
}

TEST(TcpReceivePath, ZeroWindowProbeIsTakenOnceTheApplicationHasRead) {
  Endpoint e = Receiver(65535);
  // With no window the byte is refused: the answer repeats 1000, and the peer has to send the same
  // byte again later.
  e.Arrive(Data(1000, kOurs, 1), t0);
  auto p = e.Sent();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Header.AckNum, 1000u);
  EXPECT_EQ(p[0].Header.WindowSize, 0);
  EXPECT_EQ(e.Read(65535).size(), 65535u);
  p = e.Sent();  // the window update after the read
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Header.AckNum, 1000u);
  EXPECT_EQ(p[0].Header.WindowSize, 65535);
  e.Arrive(Data(1000, kOurs, 1), t0 + 1s);
  p = e.Sent();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Header.AckNum, 1001u);
  EXPECT_EQ(p[0].Header.WindowSize, 65534);
}

TEST(TcpReceivePath, ReadThatReopensASmallWindowTellsThePeerOnce) {
  Endpoint e = Receiver(65000);  // window 535
  // Fills the remaining 535 bytes exactly, so RcvNxt becomes 1535 and the advertised window 0.
  e.Arrive(Data(1000, kOurs, 535), t0);
  auto p = e.Sent();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Header.WindowSize, 0);
  EXPECT_EQ(e.Read(1000).size(), 1000u);  // window 1000: still too small for a segment
  EXPECT_TRUE(e.Sent().empty());
  EXPECT_EQ(e.Read(1000).size(), 1000u);  // 2000: a segment fits again
  p = e.Sent();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(WireOf(p[0]), (Wire{wire::kAck, kOurs, 1535}));
  EXPECT_EQ(p[0].Header.WindowSize, 2000);
  // The window grows to 3000, but the peer was last told 2000, which already fits a segment, so no
  // further update goes out.
  EXPECT_EQ(e.Read(1000).size(), 1000u);  // the peer already knows
  EXPECT_TRUE(e.Sent().empty());
}

TEST(TcpReceivePath, FinWithDataTakesTheDataThenTheFin) {
  Endpoint e = Receiver();
  e.Arrive(Seg(wire::kFinAck | 0x08, kAckN, kOurs, 65535, Text("bye")), t0);
  EXPECT_EQ(e.State(), SocketState::CloseWait);
  // RcvNxt counts only the three data bytes. The FIN takes one more sequence number, which shows
  // in the acknowledgement, 1004, but uses no window: 65535 - 3 = 65532.
  EXPECT_EQ(e->RcvNxt.Raw(), kAckN + 3);
  EXPECT_TRUE(e.Woken());
  auto p = e.Sent();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(WireOf(p[0]), (Wire{wire::kAck, kOurs, kAckN + 4}));
  EXPECT_EQ(p[0].Header.WindowSize, 65532);
  EXPECT_EQ(e.Read(10), Text("bye"));
  EXPECT_TRUE(e->InputEnded());
}

TEST(TcpReceivePath, FinAheadOfMissingDataWaitsForTheGap) {
  Endpoint e = Receiver();
  e.Arrive(Seg(wire::kFinAck, kAckN + 3, kOurs, 65535, Text("def")), t0);
  EXPECT_EQ(e.State(), SocketState::Established);
  // The early FIN neither changes the state nor gets acknowledged; the answer still asks for 1000.
  EXPECT_EQ(e.SentWires(), (std::vector<Wire>{{wire::kAck, kOurs, kAckN}}));
  EXPECT_FALSE(e->InputEnded());
  e.Arrive(Seg(wire::kAck, kAckN, kOurs, 65535, Text("abc")), t0 + 1ms);
  EXPECT_EQ(e.State(), SocketState::CloseWait);
  // Six data bytes, 1000..1005, plus the FIN at 1006 make the acknowledgement 1007.
  EXPECT_EQ(e.SentWires(), (std::vector<Wire>{{wire::kAck, kOurs, kAckN + 7}}));
  EXPECT_EQ(e.Read(10), Text("abcdef"));
}

TEST(TcpReceivePath, ResetCountsOnlyAtAckNAndIsChallengedElsewhereInTheWindow) {
  struct Case {
    const char* name;
    std::uint32_t seq;
    bool ends;
    bool challenged;
  };
  // The window is 65535 bytes from 1000, so its last sequence number is 1000 + 65534 and 1000 +
  // 65535 is the first outside.
  const Case cases[] = {
      {"at RcvNxt", kAckN, true, false},
      {"inside the window", kAckN + 65534, false, true},
      {"just past the window", kAckN + 65535, false, false},
      {"just before RcvNxt", kAckN - 1, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Receiver();
    // Unacknowledged data keeps a timer pending, so the deadline check below can tell a connection
    // that ended from one that lives on.
    e.Write(100, t0);
    e.Sent();
    e.Arrive(Seg(wire::kRst, k.seq, 0), t0 + 1ms);
    EXPECT_EQ(e->Reset, k.ends);
    EXPECT_EQ(e.State(), k.ends ? SocketState::Closed : SocketState::Established);
    EXPECT_EQ(tcp::NextDeadline(*e).has_value(), !k.ends);
    EXPECT_EQ(e.Sent().size(), k.challenged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace machinetest

// VRead and VWrite at their edges, and shutdown interplay with ended tasks.
#include <future>
#include <thread>

#include "tcp_proto_fixture.hpp"

namespace tcptest {
namespace {

// The span borrows the string's memory, so the string has to outlive every use of it. Passing a
// literal, as in Bytes("more"), works because the temporary string lives until the full expression
// containing the call has finished.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the receive path does: bytes into the ring at AckN, then AckN moves on.
void Arrive(VTCPConn& c, const std::string& data) {
  // Order matters: the bytes go into the ring before AckN moves, because a reader takes AckN as
  // proof that everything below it can be copied out. The wake-up comes last, so a woken reader
  // finds both in place. The addition wraps modulo 2^32, as sequence numbers do.
  const std::uint32_t at = c.AckN.load();
  c.ReceiveBuffer.Put(Bytes(data), at);
  c.AckN.store(at + static_cast<std::uint32_t>(data.size()));
  c.NotifyWaiters();
}

// Folds both outcomes of VRead into one comparable pair: on success the count and exactly that
// many bytes, on error the count and the error's text, so end of stream reads as {-1, "EOF"}.
std::pair<int, std::string> Read(VTCPConn& c, std::size_t n) {
  std::string buf(n, '\0');
  auto [got, err] = proto::VRead(c, {reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
  if (err) return {got, err.Text()};
  return {got, buf.substr(0, static_cast<std::size_t>(got))};
}

TEST(VReadTest, ReturnsWhatIsThereThenWaitsForMore) {
  auto c = MakeConn(SocketState::Established, nullptr);
  Arrive(*c, "hello");
  EXPECT_EQ(Read(*c, 100), (std::pair<int, std::string>{5, "hello"}));
  // The ring is empty again, so this read must block; still running after 50 ms is taken as proof.
  // The future of std::async joins its task when destroyed, so a reader that is never released
  // hangs the test instead of failing it.
  auto next = std::async(std::launch::async, [&] { return Read(*c, 3); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  Arrive(*c, "world");
  EXPECT_EQ(next.get(), (std::pair<int, std::string>{3, "wor"}));
  // A zero-length read succeeds while "ld" is still unread and must not consume it, which the next
  // line confirms.
  EXPECT_EQ(Read(*c, 0), (std::pair<int, std::string>{0, ""}));  // empty buffer, data there
  EXPECT_EQ(Read(*c, 10), (std::pair<int, std::string>{2, "ld"}));
}

TEST(VReadTest, DataAcrossTheEndOfTheRingComesBackInOrder) {
  // The peer's first data byte sits 5 positions before the end of the 65535-byte ring.
  auto c = MakeConn(SocketState::Established, nullptr, 1000, 65535 * 3 - 6);
  // The first byte has sequence number 65535 * 3 - 5, which is position 65530 of the ring. "01234"
  // fills 65530 to 65534 and "56789" continues at 0 to 4, so both the copy in and the copy out
  // have to split.
  Arrive(*c, "0123456789");
  EXPECT_EQ(Read(*c, 10), (std::pair<int, std::string>{10, "0123456789"}));
}

TEST(VReadTest, SequenceNumbersWrappingPast2To32) {
  auto c = MakeConn(SocketState::Established, nullptr, 1000, 0xFFFFFFFCu);
  Arrive(*c, "abcdefgh");  // occupies 0xFFFFFFFD .. 0x00000004
  // AckN is now 0x00000005, numerically below the number the stream began at, so the count is
  // right only with unsigned wraparound arithmetic.
  EXPECT_EQ(c->UnreadBytes(), 8u);
  EXPECT_EQ(Read(*c, 20), (std::pair<int, std::string>{8, "abcdefgh"}));
}

TEST(VReadTest, ClosedPeerFirstDrainsThenReportsEOFEveryTime) {
  auto c = MakeConn(SocketState::Established, nullptr);
  Arrive(*c, "bye");
  // The state changes while "bye" is still unread: the close must not hide bytes that arrived
  // before it.
  c->SetState(SocketState::CloseWait);
  EXPECT_EQ(Read(*c, 10), (std::pair<int, std::string>{3, "bye"}));
  EXPECT_EQ(Read(*c, 10), (std::pair<int, std::string>{-1, "EOF"}));
  // Once drained, end of stream wins even over an empty buffer, unlike the zero-length read with
  // data waiting, which returns 0.
  EXPECT_EQ(Read(*c, 0), (std::pair<int, std::string>{-1, "EOF"}));
}

TEST(VReadTest, NoMoreDataCanArriveMeansEOFNotAnEndlessWait) {
  for (SocketState s : {SocketState::LastAck, SocketState::TimeWait, SocketState::Closed}) {
    auto c = MakeConn(s, nullptr);
    EXPECT_EQ(Read(*c, 10), (std::pair<int, std::string>{-1, "EOF"})) << int(s);
  }
  // The unnamed connection lives until the end of this statement, long enough for the call; only
  // the error is kept.
  auto err = proto::VRead(*MakeConn(SocketState::Closed, nullptr), {}).second;
  EXPECT_TRUE(err == proto::ErrEOF);  // the one value, by identity
}

TEST(VReadTest, ReaderOfAnOpeningThatGivesUpIsReleased) {
  auto c = MakeConn(SocketState::SynReceived, nullptr);
  auto pending = std::async(std::launch::async, [&] { return Read(*c, 10); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // Nothing arrives and the state is not touched here: the sender's end alone has to release the
  // reader.
  proto::MarkSenderGone(*c);
  EXPECT_EQ(pending.get(), (std::pair<int, std::string>{-1, "EOF"}));
}

TEST(VReadTest, ReaderWakesWhenThePeerCloses) {
  auto c = MakeConn(SocketState::Established, nullptr);
  auto pending = std::async(std::launch::async, [&] { return Read(*c, 10); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // No NotifyWaiters call follows, so SetState itself must wake the blocked reader.
  c->SetState(SocketState::CloseWait);
  EXPECT_EQ(pending.get(), (std::pair<int, std::string>{-1, "EOF"}));
}

// Acknowledges everything written, as a peer would, until stopped.
class Acker {
 public:
  explicit Acker(VTCPConn& c) : c_(c), thread_([this] { Run(); }) {}
  // The flag is set before the join, since Run leaves its loop only when it sees it; the wait is
  // at most about one 5 ms sleep.
  ~Acker() {
    stop_.store(true);
    c_.NotifyWaiters();
    thread_.join();
  }

 private:
  void Run() {
    while (!stop_.load()) {
      {
        // Both fields change under one exclusive lock, so no writer sees one moved without the
        // other.
        std::unique_lock<std::shared_mutex> lk(c_.SendingFieldsMtx);
        // One past the last written byte means nothing is outstanding, so the whole send buffer
        // counts as free again.
        c_.OldestUnackedByte = c_.LastByteWritten + 1;
        c_.SeqN = c_.OldestUnackedByte;
      }
      c_.NotifyWaiters();
      std::this_thread::sleep_for(5ms);
    }
  }
  VTCPConn& c_;
  std::atomic<bool> stop_{false};
  // Declared last because members are initialized in declaration order: Run starts at once and
  // uses c_ and stop_, which must already exist.
  std::thread thread_;
};

TEST(VWriteTest, ZeroBytesWakesTheSenderAndReturnsZero) {
  auto c = MakeConn(SocketState::Established, nullptr);
  EXPECT_EQ(proto::VWrite(*c, {}).first, 0);
  EXPECT_TRUE(c->TriggerSendChan.TryRecv().has_value());
}

TEST(VWriteTest, BytesLandAfterTheLastWrittenOneAcrossTheSequenceWrap) {
  // The first byte gets 0xFFFFFFF1, so 15 bytes lie below the wrap and the other 25 at 0x00000000
  // to 0x00000018.
  auto c = MakeConn(SocketState::Established, nullptr, 0xFFFFFFF0u);
  const std::string data(40, 'q');
  auto [n, err] = proto::VWrite(*c, Bytes(data));
  EXPECT_EQ(n, 40);
  EXPECT_FALSE(err);
  EXPECT_EQ(c->SendBufferUsed(), 40u);
  EXPECT_EQ(c->BytesToBeSent(), 40u);
  auto slice = c->SendBuffer.Get(0xFFFFFFF1u, 40);
  EXPECT_EQ(std::string(slice.Bytes().begin(), slice.Bytes().end()), data);
}

TEST(VWriteTest, WriteLongerThanTheBufferGoesInPiecesAsRoomFrees) {
  auto c = MakeConn(SocketState::Established, nullptr);
  std::string data(200000, '\0');
  // The letters repeat every 26 bytes and 65535 leaves remainder 15 on division by 26, so bytes
  // left over from the previous lap of the ring never match the expected ones.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // Without it the write would stop at a full buffer. Declared after the connection, so it is
  // destroyed, and its thread joined, while the connection still exists.
  Acker acker(*c);
  auto [n, err] = proto::VWrite(*c, Bytes(data));
  EXPECT_EQ(n, 200000);
  EXPECT_FALSE(err);
  // The last piece is in the ring where its sequence numbers put it.
  const std::uint32_t last = 1000 + 200000;
  // Byte i has sequence number 1001 + i, so 200901 to 201000 are the last 100 bytes. Acknowledging
  // only moved counters, so they can still be read from the ring.
  auto slice = c->SendBuffer.Get(last - 99, 100);
  EXPECT_EQ(std::string(slice.Bytes().begin(), slice.Bytes().end()), data.substr(200000 - 100));
}

TEST(VWriteTest, WriteWaitingForRoomIsReleasedWhenTheSenderEnds) {
  auto c = MakeConn(SocketState::Established, nullptr);
  const std::string full(65535, 'x');
  // Fills the send buffer to the last byte; with no Acker here, room never appears.
  ASSERT_EQ(proto::VWrite(*c, Bytes(full)).first, 65535);
  auto pending = std::async(std::launch::async, [&] { return proto::VWrite(*c, Bytes("more")); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  proto::MarkSenderGone(*c);
  auto [n, err] = pending.get();
  // None of "more" was accepted before the release, so the count is 0 beside the error.
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err == proto::ErrConnectionClosed);
  // And at once afterwards.
  EXPECT_TRUE(proto::VWrite(*c, Bytes("again")).second == proto::ErrConnectionClosed);
}

TEST(ShutdownTest, WriteShutdownInCloseWaitDoesNotWaitForAnEndedPassiveClose) {
  auto c = MakeConn(SocketState::CloseWait, nullptr);
  c->FinChan.Close();  // what a passive close that has ended leaves behind
  auto done = std::async(std::launch::async,
                         [&] { proto::VShutdown(NewNode(nullptr), c, proto::kShutdownWrite); });
  // The bound turns a shutdown that still waits on the passive close into a failed expectation.
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(c->WriteClose.load());
}

TEST(ShutdownTest, ReadShutdownSendsNothingAndCloseShutsTheRest) {
  Recorder& out = *new Recorder;
  auto c = MakeConn(SocketState::SynReceived, &out);
  info::NodeInfo& node = NewNode(&out);
  proto::VShutdown(node, c, proto::kShutdownRead);
  EXPECT_TRUE(c->ReadClose.load());
  EXPECT_FALSE(c->WriteClose.load());
  proto::VCloseConn(node, c);
  EXPECT_TRUE(c->WriteClose.load());
  EXPECT_TRUE(out.All().empty());  // not ESTABLISHED: no FIN
}

TEST(DrainTest, EndsWhenTheSenderHasGivenUp) {
  auto c = MakeConn(SocketState::Established, nullptr);
  ASSERT_EQ(proto::VWrite(*c, Bytes("unacknowledged")).first, 14);
  auto drained = std::async(std::launch::async, [&] { return proto::Drain(*c); });
  EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);
  proto::MarkSenderGone(*c);
  // False tells the caller that the drain ended with the 14 bytes still unacknowledged.
  EXPECT_FALSE(drained.get());
}

}  // namespace
}  // namespace tcptest

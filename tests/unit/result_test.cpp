#include "util/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using util::Error;
using util::Result;
using util::Unexpected;

Result<std::unique_ptr<int>> Boxed(bool ok) {
  if (!ok) return Unexpected(Error("no box"));
  return std::make_unique<int>(7);
}

TEST(Result, HoldsEitherTheValueOrTheError) {
  Result<std::unique_ptr<int>> good = Boxed(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(**good, 7);
  EXPECT_EQ(*good.value(), 7);
  std::unique_ptr<int> moved = std::move(good).value();  // move-only values leave whole
  EXPECT_EQ(*moved, 7);

  const Result<std::unique_ptr<int>> bad = Boxed(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no box");
  EXPECT_THROW(bad.value(), util::BadResultAccess);

  const Result<std::string> word = std::string("word");
  EXPECT_EQ(word->size(), 4u);
  EXPECT_EQ(Result<int>(Unexpected(Error("x"))).value_or(-1), -1);
  EXPECT_EQ(Result<int>(3).value_or(-1), 3);
}

TEST(Result, VoidSaysOnlyDoneOrWhyNot) {
  const Result<void> done;
  EXPECT_TRUE(done);
  EXPECT_NO_THROW(done.value());
  const Result<void> failed = Unexpected(Error("why"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "why");
  try {
    failed.value();
    ADD_FAILURE() << "no throw";
  } catch (const util::BadResultAccess& e) {
    EXPECT_EQ(e.error().Text(), "why");
  }
}

// Two modules' codes, as each module declares its own.
enum class TcpCode { EndOfStream, PortInUse };
enum class UdpCode { PortInUse };

TEST(Error, CodedErrorsCompareByModuleAndCodeAndOthersByText) {
  // Two copies of one fixed error are equal, wherever they were made.
  const Error eof(TcpCode::EndOfStream, "EOF");
  EXPECT_EQ(eof, Error(TcpCode::EndOfStream, "EOF"));
  // Fixed errors with the same text and the same number in different modules stay apart (TCP's
  // and UDP's "port already in use"), and neither equals an uncoded error of that text.
  const Error tcp(TcpCode::PortInUse, "port already in use");
  const Error udp(UdpCode::PortInUse, "port already in use");
  EXPECT_NE(Error(TcpCode::EndOfStream, "x"), Error(UdpCode::PortInUse, "x"));
  EXPECT_NE(tcp, udp);
  EXPECT_NE(tcp, Error("port already in use"));
  EXPECT_EQ(Error("Invalid syntax"), Error("Invalid syntax"));
  EXPECT_NE(Error("a"), Error("b"));
}

}  // namespace

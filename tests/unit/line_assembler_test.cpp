/*
 * Feeds text in pieces to a LineAssembler bounded at 4 bytes and checks the lines that come out.
 * Each table row runs through one parameterized test, which feeds every piece, finishes the input
 * if the row says so, and then drains the result. A separate test covers input that is cleared and
 * started afresh.
 */
#include "shell/line_assembler.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using shell::LineAssembler;

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // fed one after another
  bool finish;                      // then the end of input
  std::vector<std::string> lines;   // "<too long>" for a line over the bound
};

// A bound of 4 bytes.
const Case kCases[] = {
    {"lines in one piece", {"a\nbc\n"}, false, {"a", "bc"}},
    {"a line across pieces", {"ab", "c\nd"}, false, {"abc"}},
    {"the end finishes the last line", {"ab", "c\nd"}, true, {"abc", "d"}},
    {"empty lines and a carriage return stay", {"\n\r\n"}, false, {"", "\r"}},
    {"exactly the bound", {"abcd\n"}, false, {"abcd"}},
    {"one over the bound", {"abcde\nxy\n"}, false, {"<too long>", "xy"}},
    {"over the bound across pieces", {"ab", "cde", "fgh", "i\ng\n"}, false, {"<too long>", "g"}},
    {"over the bound at the end", {"abcdefgh"}, true, {"<too long>"}},
    {"the end after a line end adds nothing", {"a\n"}, true, {"a"}},
};

class LineAssemblerTest : public testing::TestWithParam<Case> {};

TEST_P(LineAssemblerTest, SplitsAndBounds) {
  const Case& c = GetParam();
  LineAssembler lines(4);
  // Nothing is taken until all pieces are in, so finished lines have to wait inside in their
  // order.
  for (const std::string& piece : c.pieces) lines.Feed(piece);
  if (c.finish) lines.Finish();
  std::vector<std::string> got;
  std::string line;
  // The loop ends on None and not on an empty string, because "\n\r\n" holds an empty line that
  // counts.
  for (LineAssembler::Next n; (n = lines.Take(line)) != LineAssembler::Next::None;) {
    got.push_back(n == LineAssembler::Next::TooLong ? "<too long>" : line);
  }
  EXPECT_EQ(got, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Table, LineAssemblerTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // gtest allows only letters, digits and underscores here, and names
                             // must be unique, so case names must still differ after the
                             // replacement.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(LineAssembler, ClearForgetsAnUnfinishedLine) {
  LineAssembler lines(4);
  lines.Feed("abcdefg");
  lines.Feed("x\n");
  // By now "abcdefgx" has overrun the bound and its newline has come, yet the first Take below
  // must give li and no TooLong.
  lines.Clear();
  lines.Feed("li\n");
  std::string line;
  EXPECT_EQ(lines.Take(line), LineAssembler::Next::Line);
  EXPECT_EQ(line, "li");
  EXPECT_EQ(lines.Take(line), LineAssembler::Next::None);
}

}  // namespace

/*
 * Runs util::ScanFormat over a table of input and format pairs, then checks the text helpers
 * directly. Each table row becomes a test of its own through one shared body, and an empty error
 * text marks a row that must succeed. Error texts are compared whole, so rewording one breaks its
 * rows. The helper tests concentrate on UTF-8: blanks of several bytes, malformed sequences and
 * stray bytes.
 */
#include "util/scan.hpp"

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace {

struct ScanCase {
  std::string input;
  std::string format;
  std::vector<std::string> fields;  // on success
  std::string error;                // empty: success
};

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, MatchesLineAgainstFormat) {
  const ScanCase& c = GetParam();
  const auto fields = util::ScanFormat(c.input, c.format);
  // Stops on a wrong outcome, so the comparison below runs only when success or failure was
  // expected. The message tests fields first because error() is meaningful only when there is no
  // value.
  ASSERT_EQ(fields.has_value(), c.error.empty()) << (fields ? "" : fields.error().Text());
  if (fields) {
    EXPECT_EQ(*fields, c.fields);
  } else {
    EXPECT_EQ(fields.error().Text(), c.error);
  }
}

const char* kIf = "interface %s %s %s";
const char* kNb = "neighbor %s at %s via %s";

// The error depends on where matching stops. "inter" runs out inside the literal word and gives
// "unexpected EOF", "interfaces" has a letter where the format has a blank, and "Interface"
// already differs at its first letter.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanTest,
    testing::Values(
        ScanCase{"interface if0 10.0.0.1/24 127.0.0.1:5000",
                 kIf,
                 {"if0", "10.0.0.1/24", "127.0.0.1:5000"},
                 ""},
        // Runs of blanks (spaces, tabs) match one pattern blank; text after the end is ignored.
        ScanCase{"interface \t if0\t10.0.0.1/24   127.0.0.1:5000 trailing words",
                 kIf,
                 {"if0", "10.0.0.1/24", "127.0.0.1:5000"},
                 ""},
        ScanCase{"interface if0 10.0.0.1/24 127.0.0.1:5000\r",
                 kIf,
                 {"if0", "10.0.0.1/24", "127.0.0.1:5000"},
                 ""},
        ScanCase{"interface if0 10.0.0.1/24", kIf, {}, "unexpected EOF"},
        ScanCase{"interface if0 10.0.0.1/24   ", kIf, {}, "unexpected EOF"},
        ScanCase{"interface", kIf, {}, "unexpected EOF"},
        ScanCase{"inter", kIf, {}, "unexpected EOF"}, ScanCase{"", kIf, {}, "unexpected EOF"},
        ScanCase{"interfaces if0 a b", kIf, {}, "expected space in input to match format"},
        ScanCase{"Interface if0 a b", kIf, {}, "input does not match format"},
        ScanCase{"neighbor 10.0.0.2 at 127.0.0.1:5001 via if0",
                 kNb,
                 {"10.0.0.2", "127.0.0.1:5001", "if0"},
                 ""},
        ScanCase{
            "neighbor 10.0.0.2 by 127.0.0.1:5001 via if0", kNb, {}, "input does not match format"},
        ScanCase{"neighbor 10.0.0.2 a", kNb, {}, "unexpected EOF"},
        ScanCase{"neighbor 10.0.0.2 atx 127.0.0.1:5001 via if0",
                 kNb,
                 {},
                 "expected space in input to match format"},
        ScanCase{
            "route 10.0.0.0/24 10.0.0.1", "route %s via %s", {}, "input does not match format"},
        ScanCase{"a\nb", "%s %s", {}, "newline in input does not match format"},
        ScanCase{"\nb", "%s", {}, "unexpected newline"},
        // A field may follow another without a blank in the pattern only if the input has one.
        ScanCase{"50 %", "%s %%", {"50"}, ""},
        ScanCase{"50 x", "%s %%", {}, "input does not match format"},
        ScanCase{"1 2", "%d", {}, "bad verb '%d' for string"},
        ScanCase{"1 2", "%", {}, "missing verb: % at end of format string"},
        // Unicode blanks separate fields too.
        ScanCase{"a\u00a0b", "%s %s", {"a", "b"}, ""}));

TEST(Text, TrimSpaceAndSplitEvery) {
  EXPECT_EQ(util::TrimSpace("  \t li \r\n"), "li");
  // These blanks take two and three bytes in UTF-8, so trimming has to step by whole runes from
  // both ends.
  EXPECT_EQ(util::TrimSpace("\u00a0li\u3000"), "li");
  EXPECT_EQ(util::TrimSpace(" \t "), "");
  EXPECT_EQ(util::TrimSpace("h\xc3\xa9"), "h\xc3\xa9");  // a trailing non-blank rune stays
  // 0xA0 is also the number of the no-break space, so a trim that took single bytes for runes
  // would wrongly remove it.
  EXPECT_EQ(util::TrimSpace("x\xa0"), "x\xa0");          // a lone continuation byte stays
  using V = std::vector<std::string>;
  // Unlike the scanner, the split does not merge separators: two blanks leave an empty field
  // between them. The parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(util::SplitEvery("s 0  hello", ' '), (V{"s", "0", "", "hello"}));
  EXPECT_EQ(util::SplitEvery("", ' '), (V{""}));
  EXPECT_EQ(util::SplitEvery(" a ", ' '), (V{"", "a", ""}));
  EXPECT_EQ(util::SplitEvery("a\tb", ' '), (V{"a\tb"}));
}

TEST(Text, DecodeRuneAndCount) {
  std::size_t n = 0;
  EXPECT_EQ(util::DecodeRune("\xe2\x82\xac", &n), U'\u20ac');
  EXPECT_EQ(n, 3u);
  // The first byte announces three bytes but only two follow in all. The reported length is 1, so
  // a caller moves on by one byte and tries again there.
  EXPECT_EQ(util::DecodeRune("\xe2\x82", &n), util::kRuneError);  // truncated
  EXPECT_EQ(n, 1u);
  // These two bytes would spell U+002F, which fits in one byte.
  EXPECT_EQ(util::DecodeRune("\xc0\xaf", &n), util::kRuneError);      // overlong
  EXPECT_EQ(util::DecodeRune("\xed\xa0\x80", &n), util::kRuneError);  // surrogate
  // Five runes, the second of them two bytes long, plus one for the invalid last byte.
  EXPECT_EQ(util::RuneCount("h\xc3\xa9llo\xff"), 6u);
}

}  // namespace

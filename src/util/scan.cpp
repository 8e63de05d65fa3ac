#include "util/scan.hpp"

#include <optional>

#include "util/text.hpp"

namespace util {
namespace {

// Cannot collide with input, because DecodeRune returns nothing above 0x10FFFF.
constexpr char32_t kEof = static_cast<char32_t>(-1);

class Scanner {
 public:
  explicit Scanner(std::string_view input) : input_(input) {}

  // Matches the format; stops at the first failure and records its reason.
  void Run(std::string_view format) {
    std::size_t i = 0;
    while (i < format.size() && !Failed()) {
      const int w = Advance(format.substr(i));
      if (Failed()) return;
      if (w > 0) {
        i += static_cast<std::size_t>(w);
        continue;
      }
      if (format[i] != '%') {
        if (w < 0) Fail("input does not match format");
        return;
      }
      ++i;
      std::size_t n = 0;
      const char32_t verb = DecodeRune(format.substr(i), &n);
      const std::string verb_text(format.substr(i, n));
      i += n;
      if (verb != 's') {
        Fail("bad verb '%" + verb_text + "' for string");
        return;
      }
      ScanWord();
    }
  }

  bool Failed() const { return error_.has_value(); }
  std::vector<std::string>& Fields() { return fields_; }
  const std::string& error() const { return *error_; }

 private:
  // Sets last_pos_ even at the end of the input, so UnreadRune after kEof moves nothing. Only one
  // rune can be put back.
  char32_t GetRune() {
    last_pos_ = pos_;
    if (pos_ >= input_.size()) return kEof;
    std::size_t n = 0;
    const char32_t r = DecodeRune(input_.substr(pos_), &n);
    pos_ += n;
    return r;
  }
  void UnreadRune() { pos_ = last_pos_; }
  void Fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
  }

  // Consumes the format up to its next field. Returns the number of format bytes consumed, 0 at
  // a field, or -1 when a literal does not match the input.
  int Advance(std::string_view format) {
    std::size_t i = 0;
    while (i < format.size()) {
      std::size_t w = 0;
      char32_t fc = DecodeRune(format.substr(i), &w);
      if (IsSpaceRune(fc) && fc != '\n') {
        while (i < format.size() && IsSpaceRune(fc) && fc != '\n') {
          i += w;
          fc = DecodeRune(format.substr(i), &w);
        }
        // One blank or the end of the input is required here, however long the format's run was:
        // "a  b" matches both "a b" and an "a" and "b" parted by tabs.
        char32_t in = GetRune();
        if (in == '\n') {
          Fail("newline in input does not match format");
          return 0;
        }
        if (!IsSpaceRune(in) && in != kEof) {
          Fail("expected space in input to match format");
          return 0;
        }
        while (IsSpaceRune(in) && in != '\n') in = GetRune();
        // The rune that ended the run belongs to the next literal or field.
        if (in != kEof) UnreadRune();
        continue;
      }
      if (fc == '%') {
        if (i + w == format.size()) {
          Fail("missing verb: % at end of format string");
          return 0;
        }
        if (format[i + w] != '%') return static_cast<int>(i);
        // Skips the first sign only; fc is still '%', so the code below matches it against the
        // input and steps over the second.
        i += w;  // "%%" is a literal percent sign
      }
      const char32_t in = GetRune();
      if (in == kEof) {
        Fail("unexpected EOF");
        return 0;
      }
      if (in != fc) {
        UnreadRune();
        return -1;
      }
      i += w;
    }
    return static_cast<int>(i);
  }

  void ScanWord() {
    char32_t r = GetRune();
    while (r != kEof && r != '\n' && IsSpaceRune(r)) r = GetRune();
    if (r == '\n') {
      Fail("unexpected newline");
      return;
    }
    if (r == kEof) {
      Fail("unexpected EOF");
      return;
    }
    // Saved now because each further GetRune moves last_pos_. For "  ab c" start is 2 and pos_
    // ends at 4, which gives "ab".
    const std::size_t start = last_pos_;
    while (r != kEof && !IsSpaceRune(r)) r = GetRune();
    if (r != kEof) UnreadRune();
    fields_.emplace_back(input_.substr(start, pos_ - start));
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t last_pos_ = 0;
  std::vector<std::string> fields_;
  std::optional<std::string> error_;
};

}  // namespace

Result<std::vector<std::string>> ScanFormat(std::string_view input, std::string_view format) {
  Scanner scanner(input);
  scanner.Run(format);
  if (scanner.Failed()) return Unexpected(Error(scanner.error()));
  return std::move(scanner.Fields());
}

}  // namespace util

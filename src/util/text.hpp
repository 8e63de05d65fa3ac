#pragma once
// Small text helpers on UTF-8 strings: rune decoding, white space as the shell, the scanner and
// the logger understand it, and splitting at every separator.

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of `s`. Invalid or truncated UTF-8 gives kRuneError with size 1;
// an empty view gives size 0.
char32_t DecodeRune(std::string_view s, std::size_t* size);

// White space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the Unicode space separators.
bool IsSpaceRune(char32_t r);

// Counts runes (invalid bytes count one each), the unit that field widths pad to.
std::size_t RuneCount(std::string_view s);

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of `sep`; neighbouring separators give empty words, and an empty
// text gives one empty word.
std::vector<std::string> SplitEvery(std::string_view s, char sep);

// The text with the control characters that can drive a terminal written out: C0 controls
// other than the tab, and DEL, as \xNN, the C1 controls U+0080..U+009F as \u00NN. A tab only
// moves the cursor on, so it stays a tab; everything else, invalid UTF-8 included, is kept.
std::string EscapeControls(std::string_view s);

// printf-style formatting into a std::string (the output texts are printf formats).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

}  // namespace util

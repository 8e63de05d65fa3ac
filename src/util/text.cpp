#include "util/text.hpp"

#include <cstdarg>
#include <cstdio>

namespace util {

char32_t DecodeRune(std::string_view s, std::size_t* size) {
  if (s.empty()) {
    *size = 0;
    return kRuneError;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  // The lead byte gives the length and the top bits of the rune; min is the smallest value that
  // needs that length. A stray continuation byte matches no case and leaves n at 0.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  }
  if (n == 0 || s.size() < n) {
    *size = 1;
    return kRuneError;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *size = 1;
      return kRuneError;
    }
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 would give 0, below 0x80), values past the Unicode range and
  // surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *size = 1;
    return kRuneError;
  }
  *size = n;
  return r;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    DecodeRune(s, &n);
    s.remove_prefix(n);
    ++count;
  }
  return count;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = 0;
    const char32_t r = DecodeRune(s, &n);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  // Walk back to the start of the last rune: at most four bytes, continuation bytes skipped.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t n = 0;
    const char32_t r = DecodeRune(s.substr(start), &n);
    // The rune must end exactly at the end of the text. With a space followed by a stray 0x80,
    // start falls on the space but its size of 1 stops short, so nothing is trimmed.
    if (start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string> SplitEvery(std::string_view s, char sep) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    words.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  // The rest after the last separator is added even when empty, so "a," gives "a" and "".
  words.emplace_back(s.substr(start));
  return words;
}

std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto byte = static_cast<unsigned char>(s.front());
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      s.remove_prefix(1);
      continue;
    }
    if (byte < 0x80) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    std::size_t size = 0;
    const char32_t r = DecodeRune(s, &size);
    if (r >= 0x80 && r <= 0x9f && size == 2) {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xf];
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VSprintf(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace util

#include "util/output.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "util/strfmt.hpp"

namespace util {

namespace {
std::mutex g_out_mtx;
}

void Print(std::string_view text) {
  std::lock_guard<std::mutex> g(g_out_mtx);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    Print(std::string_view(small, static_cast<std::size_t>(n)));
  } else if (n >= 0) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    big.resize(static_cast<std::size_t>(n));
    Print(big);
  }
  va_end(ap2);
}

}  // namespace util

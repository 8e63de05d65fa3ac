#pragma once
// printf-style formatting into a std::string (the output texts are printf formats).

#include <string>

namespace util {

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util

#pragma once
// Standard output shared by the command loop, the printer task and every other task: each text
// is written whole and flushed at once, so scripted sessions see it without delay.

#include <string_view>

namespace util {

void Print(std::string_view text);
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util

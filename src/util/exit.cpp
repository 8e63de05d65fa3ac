#include "util/exit.hpp"

#include <cstdio>
#include <cstdlib>

namespace util {

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace util

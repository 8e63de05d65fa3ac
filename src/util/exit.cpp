#include "util/exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/output.hpp"

namespace util {

namespace {

std::mutex g_cleanup_mtx;
std::vector<std::function<void()>>& Cleanups() {
  static auto* list = new std::vector<std::function<void()>>;  // outlives every task
  return *list;
}

}  // namespace

void AtExit(std::function<void()> cleanup) {
  std::lock_guard<std::mutex> g(g_cleanup_mtx);
  Cleanups().push_back(std::move(cleanup));
}

void Exit(int status) {
  {
    std::lock_guard<std::mutex> g(g_cleanup_mtx);
    for (const std::function<void()>& cleanup : Cleanups()) cleanup();
  }
  // What other tasks printed last, unless nobody reads the output.
  StandardOutput().AwaitWritten(std::chrono::milliseconds(500));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace util

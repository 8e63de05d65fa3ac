#pragma once
// The interrupt key (SIGINT) for a command the shell waits on: while an InterruptScope lives,
// SIGINT runs its action on the network loop instead of ending the process. Outside one, SIGINT
// keeps the meaning it had.

#include <csignal>
#include <functional>

#include "util/event_loop.hpp"

namespace shell {

class InterruptScope {
 public:
  // Off the loop (the shell's task). `on_interrupt` runs on `loop`, once per SIGINT.
  InterruptScope(util::EventLoop& loop, std::function<void()> on_interrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  util::EventLoop& loop_;
  struct sigaction previous_ {};
  bool installed_ = false;
  sigset_t mask_{};
  bool blocked_ = false;
};

}  // namespace shell

#pragma once
// A point a task can wait at until output queued elsewhere has reached the terminal. The command
// loop waits at one after each command, so that what the command queued appears before the
// next prompt, without knowing who does the writing.

#include "util/clock.hpp"

namespace util {

class OutputBarrier {
 public:
  virtual ~OutputBarrier() = default;
  // Returns true once every text queued before the call has been written, or false when `cap`
  // passed first.
  virtual bool AwaitWritten(Clock::duration cap) = 0;
};

}  // namespace util

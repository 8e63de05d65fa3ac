/*
 * Turns two running counters into a ring of blocks: their difference tells how many are in use,
 * their remainder which comes next, so with 4 blocks, filled 6 and emptied 2 mean full.
 */
#include "util/handoff.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace util {

Handoff::Handoff(std::size_t block_size, unsigned blocks)
    : block_size_(block_size),
      blocks_(blocks),
      // Never read before it is written: no zero-fill.
      storage_(std::make_unique_for_overwrite<std::uint8_t[]>(block_size * blocks)),
      lengths_(blocks) {}

std::span<std::uint8_t> Handoff::Room() {
  const std::uint32_t next = filled_.load();
  if (next - emptied_.load() == blocks_) return {};
  return {storage_.get() + (next % blocks_) * block_size_, block_size_};
}

void Handoff::Fill(std::size_t len) {
  // The length goes in before the store to filled_, which is what makes the block visible to
  // Taken.
  const std::uint32_t next = filled_.load();
  lengths_[next % blocks_] = len;
  filled_.store(next + 1);
}

std::span<std::uint8_t> Handoff::Taken() {
  const std::uint32_t oldest = emptied_.load();
  if (oldest == filled_.load()) return {};
  const std::size_t i = oldest % blocks_;
  return {storage_.get() + i * block_size_, lengths_[i]};
}

void Handoff::Empty() {
  emptied_.store(emptied_.load() + 1);
}

void Handoff::WakeThread() {
  // Clearing the word before the wake matters: a thread just entering Sleep then finds it no
  // longer 1 and returns at once.
  if (sleeping_.exchange(0) == 1) {
    ::syscall(SYS_futex, &sleeping_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void Handoff::Sleep() {
  ::syscall(SYS_futex, &sleeping_, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace util

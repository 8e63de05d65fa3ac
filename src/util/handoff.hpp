#pragma once
// Blocks of bytes passed in order between the network loop and one other thread (a file
// transfer's): one side fills blocks, the other empties them, and neither waits for the other
// while a block is there for it, so the disk's reads and writes run beside the loop's turns.
// The thread sleeps in the kernel when it has nothing to do and is woken only then. The loop
// never sleeps on it: with nothing to do it marks itself stalled, and only then does the thread
// post it a kick (and a post wakes the loop only when the loop sleeps).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace util {

class Handoff {
 public:
  Handoff(std::size_t block_size, unsigned blocks);
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // The filling side: the block it fills next, empty while every block is with the other side.
  std::span<std::uint8_t> Room();
  // Hands the block of Room() over with its first `len` bytes.
  void Fill(std::size_t len);
  // The emptying side: the oldest block handed over, empty when there is none.
  std::span<std::uint8_t> Taken();
  // Gives the block of Taken() back.
  void Empty();
  // Blocks handed over and not given back yet.
  unsigned HandedOver() const { return filled_.load() - emptied_.load(); }
  unsigned Blocks() const { return blocks_; }
  // No block is handed over (every one is back with the filling side).
  bool AllEmptied() const { return HandedOver() == 0; }

  // The thread: returns once ready() holds, sleeping while it does not. ready() is checked
  // again after every wake-up; the other side calls WakeThread after a change it may wait for.
  template <class Ready>
  void Await(Ready&& ready) {
    while (!ready()) {
      sleeping_.store(1);
      if (ready()) {
        sleeping_.store(0);
        return;
      }
      Sleep();
    }
  }
  // The loop: wakes the thread if it sleeps.
  void WakeThread();

  // The loop: it has nothing to do until the thread hands over or gives back a block; it looks
  // again after marking.
  void MarkLoopStalled() { loop_stalled_.store(true); }
  // The thread, after a hand-over or a give-back: whether the loop was stalled (it must then
  // be kicked); clears the mark.
  bool TakeLoopStalled() { return loop_stalled_.exchange(false); }

 private:
  void Sleep();

  std::size_t block_size_;
  unsigned blocks_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<std::size_t> lengths_;
  // Blocks handed over and given back so far; block i of the sequence is i mod blocks_.
  std::atomic<std::uint32_t> filled_{0};
  std::atomic<std::uint32_t> emptied_{0};
  std::atomic<std::uint32_t> sleeping_{0};  // the futex word the thread sleeps on
  std::atomic<bool> loop_stalled_{false};
};

}  // namespace util

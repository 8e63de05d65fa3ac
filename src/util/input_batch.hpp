#pragma once
// Work that may wait until the calling task has handled everything that has arrived.
//
// A task that handles arrivals in batches (an interface reader taking every datagram that is
// already queued) opens an InputBatch around each batch. Wake-ups of other tasks deferred
// meanwhile run once, when the batch is done, instead of once per arrival. Without an open
// batch, deferred work runs at once.

#include <functional>
#include <utility>
#include <vector>

namespace util {

class InputBatch {
 public:
  InputBatch();
  ~InputBatch();
  InputBatch(const InputBatch&) = delete;
  InputBatch& operator=(const InputBatch&) = delete;

  // Runs fn at the end of the calling task's open batch (at once when none is open). Work
  // deferred again with the same key in the same batch runs only once, the first fn kept.
  static void Defer(const void* key, std::function<void()> fn);
  // Whether the calling task has a batch open.
  static bool Open();

 private:
  bool outer_;
};

}  // namespace util

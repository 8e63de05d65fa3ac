#include "util/input_batch.hpp"

#include <algorithm>

namespace util {

namespace {

struct Deferred {
  const void* key;
  std::function<void()> fn;
};

thread_local bool t_open = false;
thread_local std::vector<Deferred> t_deferred;

}  // namespace

InputBatch::InputBatch() : outer_(!t_open) {
  t_open = true;
}

InputBatch::~InputBatch() {
  if (!outer_) return;
  // Work may defer more work; it runs at once since the batch is closed by then.
  t_open = false;
  std::vector<Deferred> work;
  work.swap(t_deferred);
  for (Deferred& d : work) d.fn();
  work.clear();
  if (t_deferred.empty()) t_deferred.swap(work);  // keep the capacity
}

bool InputBatch::Open() {
  return t_open;
}

void InputBatch::Defer(const void* key, std::function<void()> fn) {
  if (!t_open) {
    fn();
    return;
  }
  const bool known = std::any_of(t_deferred.begin(), t_deferred.end(),
                                 [key](const Deferred& d) { return d.key == key; });
  if (!known) t_deferred.push_back({key, std::move(fn)});
}

}  // namespace util

#include "tcp/ring.hpp"

#include <algorithm>
#include <cstring>

namespace tcp {

namespace {

std::uint32_t StorageFor(std::uint32_t size) {
  std::uint32_t storage = 1;
  while (storage < size) storage <<= 1;
  return storage;
}

// Copies n bytes of the stream at s between two rings of power-of-two sizes.
void CopyStream(const std::uint8_t* from, std::uint32_t from_mask, std::uint8_t* to,
                std::uint32_t to_mask, Seq s, std::uint32_t n) {
  while (n != 0) {
    const std::uint32_t src = s.Raw() & from_mask;
    const std::uint32_t dst = s.Raw() & to_mask;
    const std::uint32_t chunk = std::min({n, from_mask + 1 - src, to_mask + 1 - dst});
    std::memcpy(to + dst, from + src, chunk);
    s += chunk;
    n -= chunk;
  }
}

}  // namespace

CircularBuffer::CircularBuffer(std::uint32_t size) : len_(size), max_storage_(StorageFor(size)) {}

void CircularBuffer::Grow(std::uint32_t needed, Seq kept_from, Seq kept_end) {
  // Small at first; past that straight to the full size, so the kept bytes move at most once.
  const std::uint32_t storage = !buffer_ && needed <= kInitialStorage
                                    ? std::min(kInitialStorage, max_storage_)
                                    : max_storage_;
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(storage);
  if (buffer_)
    CopyStream(buffer_.get(), mask_, grown.get(), storage - 1, kept_from, kept_end - kept_from);
  buffer_ = std::move(grown);
  mask_ = storage - 1;
}

void CircularBuffer::Put(std::span<const std::uint8_t> data, Seq s, Seq kept_from) {
  const auto n = static_cast<std::uint32_t>(data.size());
  if (n == 0) return;
  const std::uint32_t needed = (s + n) - kept_from;
  if (!buffer_ || needed > mask_ + 1) Grow(needed, kept_from, s);
  const std::uint32_t start = s.Raw() & mask_;
  const std::uint32_t first = std::min(n, mask_ + 1 - start);
  std::memcpy(buffer_.get() + start, data.data(), first);
  if (first < n) std::memcpy(buffer_.get(), data.data() + first, n - first);
}

void CircularBuffer::CopyOut(Seq s, std::span<std::uint8_t> out) const {
  const std::size_t n = out.size();
  if (n == 0) return;
  if (!buffer_) {  // nothing was ever put there
    std::memset(out.data(), 0, n);
    return;
  }
  const std::size_t start = s.Raw() & mask_;
  const std::size_t first = std::min<std::size_t>(n, mask_ + 1 - start);
  std::memcpy(out.data(), buffer_.get() + start, first);
  if (first < n) std::memcpy(out.data() + first, buffer_.get(), n - first);
}

}  // namespace tcp

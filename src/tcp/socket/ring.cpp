#include "tcp/socket/ring.hpp"

#include <cstring>

namespace tcp::socket {

namespace {
std::uint32_t storageMask(std::uint32_t size) {
  std::uint32_t storage = 1;
  while (storage < size) storage <<= 1;
  return storage - 1;
}
}  // namespace

CircularBuffer::CircularBuffer(std::uint32_t size) : len_(size), mask_(storageMask(size)) {}

void CircularBuffer::Put(std::span<const std::uint8_t> data, std::uint32_t s) {
  const std::size_t n = data.size();
  if (n == 0) return;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(StorageSize());
  const std::size_t start = position(s);
  const std::size_t first = std::min<std::size_t>(n, StorageSize() - start);
  std::memcpy(buffer_.get() + start, data.data(), first);
  if (first < n) std::memcpy(buffer_.get(), data.data() + first, n - first);
}

void CircularBuffer::CopyOut(std::uint32_t s, std::span<std::uint8_t> out) const {
  const std::size_t n = out.size();
  if (n == 0) return;
  if (!buffer_) {  // nothing was ever put there
    std::memset(out.data(), 0, n);
    return;
  }
  const std::size_t start = position(s);
  const std::size_t first = std::min<std::size_t>(n, StorageSize() - start);
  std::memcpy(out.data(), buffer_.get() + start, first);
  if (first < n) std::memcpy(out.data() + first, buffer_.get(), n - first);
}

}  // namespace tcp::socket

#pragma once
// Fixed-size byte ring indexed by sequence number. Its storage is taken at the first Put and
// given back by Release once its owner holds no bytes in it, so an idle connection costs little.
//
// Len() is the capacity callers may use (65535 for a connection's rings). The storage is the
// next power of two (65536) and the byte with sequence number s lives at s mod storage size:
// a power of two divides 2^32, so positions stay contiguous when sequence numbers wrap from
// 0xFFFFFFFF to 0 (with 65535 positions both would land on position 0).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tcp::socket {

class CircularBuffer {
 public:
  explicit CircularBuffer(std::uint32_t size);
  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  std::uint32_t Len() const { return len_; }
  std::uint32_t StorageSize() const { return mask_ + 1; }

  // Writes data (at most Len() bytes) at the positions of s, s+1, ...
  void Put(std::span<const std::uint8_t> data, std::uint32_t s);
  // Gives the storage back; the next Put takes it again. Only when no byte in it is needed.
  void Release() { buffer_.reset(); }
  bool Allocated() const { return buffer_ != nullptr; }
  // Copies out.size() (at most Len()) bytes starting at the position of s; no allocation.
  void CopyOut(std::uint32_t s, std::span<std::uint8_t> out) const;

 private:
  std::uint32_t position(std::uint32_t s) const { return s & mask_; }

  std::uint32_t len_;
  std::uint32_t mask_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

inline constexpr std::uint32_t DefaultBufferSize = 65535;

}  // namespace tcp::socket

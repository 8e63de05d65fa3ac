#pragma once
// Byte ring indexed by sequence number. Its storage is taken at the first Put, small; once the
// bytes its owner keeps outgrow it, it is grown once to what Len() needs and kept for the ring's
// life (a bulk transfer neither frees nor grows it again each time it empties). Release gives
// the small storage back once the owner holds no bytes in it: a connection that exchanged a few
// bytes holds nothing while idle.
//
// Len() is the capacity callers may use (65535 for a receive ring). The storage is a power of
// two and the byte with sequence number s lives at s mod storage size: a power of two divides
// 2^32, so positions stay contiguous when sequence numbers wrap from 0xFFFFFFFF to 0 (with
// 65535 positions both would land on position 0).

#include <cstdint>
#include <memory>
#include <span>

#include "tcp/seq.hpp"

namespace tcp {

class CircularBuffer {
 public:
  // The first storage taken, unless the first Put needs more.
  static constexpr std::uint32_t kInitialStorage = 4096;

  explicit CircularBuffer(std::uint32_t size);
  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  std::uint32_t Len() const { return len_; }
  // Bytes of storage held now (0 when none).
  std::uint32_t StorageSize() const { return buffer_ ? mask_ + 1 : 0; }

  // Writes data at the positions of s, s+1, ... The bytes from kept_from up to s are still
  // needed (kept_from precedes s by at most Len() - data.size()); the storage grows to hold
  // them and the data.
  void Put(std::span<const std::uint8_t> data, Seq s, Seq kept_from);
  // Gives the small first storage back (the next Put takes it again); storage grown to Len()
  // stays. Only when no byte in it is needed.
  void Release() {
    if (mask_ < kInitialStorage) buffer_.reset();
  }
  bool Allocated() const { return buffer_ != nullptr; }
  // Copies out.size() (at most Len()) bytes starting at the position of s; no allocation.
  void CopyOut(Seq s, std::span<std::uint8_t> out) const;

 private:
  // Takes storage for `needed` bytes, moving the kept bytes [kept_from, kept_end) over.
  void Grow(std::uint32_t needed, Seq kept_from, Seq kept_end);

  std::uint32_t len_;
  std::uint32_t max_storage_;
  std::uint32_t mask_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

inline constexpr std::uint32_t kDefaultBufferSize = 65535;

}  // namespace tcp

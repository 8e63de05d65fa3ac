#pragma once
// The bytes of a received stream, kept in memory until the whole of it is there.
//
// Storage grows in fixed blocks that are never moved: appending never copies what is already
// held, so the reader keeps pace with the connection however large the stream gets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tcpcommands {

class GatheredStream {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;

  GatheredStream() = default;
  GatheredStream(const GatheredStream&) = delete;
  GatheredStream& operator=(const GatheredStream&) = delete;

  // Room for up to `max` more bytes (fewer at the end of a block; none when memory ran out);
  // Commit says how many of them were filled.
  std::span<std::uint8_t> Room(std::size_t max);
  void Commit(std::size_t n) { size_ += n; }

  std::size_t Size() const { return size_; }

  // Creates or truncates the file (permission bits 0666 before the umask) and writes every
  // byte. Returns the failure's text, or an empty text.
  std::string WriteFile(const std::string& name) const;

 private:
  struct FreeBlock {
    void operator()(std::uint8_t* p) const;
  };
  std::vector<std::unique_ptr<std::uint8_t, FreeBlock>> blocks_;
  std::size_t size_ = 0;
};

// "open name: no such file or directory": the operation, the file and the system's reason.
std::string FileErrorText(const char* op, const std::string& name, int err);

}  // namespace tcpcommands

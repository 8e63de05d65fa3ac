/*
 * Collects a stream in 2 MiB blocks and writes them to a file in order. A reader asks Room for
 * space, fills it and reports the amount through Commit; size_ alone decides where the next byte
 * goes and how much of the last block counts.
 */
#include "tcp/tcpcommands/gathered_stream.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tcpcommands {

void GatheredStream::FreeBlock::operator()(std::uint8_t* p) const {
  std::free(p);
}

std::span<std::uint8_t> GatheredStream::Room(std::size_t max) {
  std::size_t used = size_ % kBlockSize;
  // True at the start and whenever all blocks are full. A block added earlier but not yet
  // committed to makes this false and is offered again.
  if (blocks_.size() * kBlockSize == size_) {
    // Block-aligned so that the kernel can back it with one huge page instead of faulting in
    // 512 small ones.
    void* p = std::aligned_alloc(kBlockSize, kBlockSize);
    if (p == nullptr) return {};
    ::madvise(p, kBlockSize, MADV_HUGEPAGE);
    blocks_.emplace_back(static_cast<std::uint8_t*>(p));
    used = 0;
  }
  // With 100 bytes left in the block and a max of 1500, the caller gets 100 and must call again
  // for more.
  return {blocks_.back().get() + used, std::min(max, kBlockSize - used)};
}

std::string GatheredStream::WriteFile(const std::string& name) const {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FileErrorText("open", name, errno);
  std::size_t left = size_;
  for (const auto& block : blocks_) {
    const std::uint8_t* p = block.get();
    // Only the last block can be partly filled: 3 MiB is written as 2 MiB, then 1 MiB.
    std::size_t n = std::min(left, kBlockSize);
    left -= n;
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return FileErrorText("write", name, err);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  if (::close(fd) != 0) return FileErrorText("close", name, errno);
  return {};
}

std::string FileErrorText(const char* op, const std::string& name, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return std::string(op) + " " + name + ": " + reason;
}

}  // namespace tcpcommands

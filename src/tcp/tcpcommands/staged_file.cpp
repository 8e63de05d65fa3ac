#include "tcp/tcpcommands/staged_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "tcp/tcpcommands/file_error.hpp"

namespace tcpcommands {

namespace {

// A stale temporary file left by a process that died mid-transfer may hold a name; the next
// one is tried then.
constexpr int kNameAttempts = 100;

std::atomic<unsigned> g_serial{0};

std::string tempName(const std::string& target) {
  return target + ".rf-" + std::to_string(::getpid()) + "-" + std::to_string(g_serial++);
}

util::Unexpected failure(const char* op, const std::string& name, int err) {
  return util::Unexpected(util::Error(FileErrorText(op, name, err)));
}

}  // namespace

util::Result<std::unique_ptr<StagedFile>> StagedFile::Create(const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = tempName(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<StagedFile>(new StagedFile(target, temp, fd));
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return failure("open", target, errno);
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

util::Result<void> StagedFile::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", target_, errno);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<void> StagedFile::Commit() {
  const int fd = fd_;
  fd_ = -1;
  // Write errors that the file system reports only late (on NFS, say) show up here.
  if (::close(fd) != 0) return failure("close", target_, errno);
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return failure("rename", target_, errno);
  committed_ = true;
  return {};
}

}  // namespace tcpcommands

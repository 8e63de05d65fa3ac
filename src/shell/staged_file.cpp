#include "shell/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "util/exit.hpp"

namespace shell {

namespace {

// A stale temporary file left by a process that died mid-transfer may hold a name; the next
// one is tried then.
constexpr int kNameAttempts = 100;

std::atomic<unsigned> g_serial{0};

constexpr std::string_view kTempMark = ".rf-";

std::string TempName(const std::string& target) {
  return target + std::string(kTempMark) + std::to_string(::getpid()) + "-" +
         std::to_string(g_serial++);
}

// The temporary files of this process's unfinished transfers: the process's end removes them.
std::mutex g_live_mtx;
std::set<std::string>& LiveFiles() {
  static auto* live = new std::set<std::string>;  // outlives every task
  return *live;
}

void Track(const std::string& temp) {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    util::AtExit([] {
      std::lock_guard<std::mutex> g(g_live_mtx);
      for (const std::string& t : LiveFiles()) ::unlink(t.c_str());
    });
  });
  std::lock_guard<std::mutex> g(g_live_mtx);
  LiveFiles().insert(temp);
}

void Untrack(const std::string& temp) {
  std::lock_guard<std::mutex> g(g_live_mtx);
  LiveFiles().erase(temp);
}

// Removes the temporary files of `target` that a process which no longer runs left behind
// (killed in the middle of a transfer).
void RemoveStale(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string prefix =
      (slash == std::string::npos ? target : target.substr(slash + 1)) + std::string(kTempMark);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    int pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-' || pid <= 0) continue;
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink((dir + std::string(name)).c_str());
  }
  ::closedir(d);
}

util::Unexpected Failure(const char* op, const std::string& name, int err) {
  return util::Unexpected(util::Error(FileErrorText(op, name, err)));
}

}  // namespace

util::Result<std::unique_ptr<StagedFile>> StagedFile::Create(const std::string& target) {
  RemoveStale(target);
  for (int attempt = 0;; ++attempt) {
    std::string temp = TempName(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      Track(temp);
      return std::unique_ptr<StagedFile>(new StagedFile(target, temp, fd));
    }
    if (errno != EEXIST || attempt + 1 == kNameAttempts) return Failure("open", target, errno);
  }
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
  Untrack(temp_);
}

util::Result<void> StagedFile::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure("write", target_, errno);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<void> StagedFile::Commit() {
  const int fd = fd_;
  fd_ = -1;
  // Write errors that the file system reports only late (on NFS, say) show up here.
  if (::close(fd) != 0) return Failure("close", target_, errno);
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return Failure("rename", target_, errno);
  committed_ = true;
  return {};
}

std::string FileErrorText(const char* op, const std::string& name, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return std::string(op) + " " + name + ": " + reason;
}

}  // namespace shell

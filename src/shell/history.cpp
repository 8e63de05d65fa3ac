#include "shell/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "util/text.hpp"

namespace shell {
namespace {

// The file sits in a folder every user may write to: it is never opened through a symbolic
// link another user put under its name.
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

// Opens the history file; -1 unless it is a regular file of this user with no other name (a
// file another user owns or linked there is treated as one that cannot be opened).
int OpenOwn(const std::string& path) {
  const int fd = ::open(path.c_str(), kOpenFlags, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

History::History(const std::string& path, std::size_t limit) : path_(path), limit_(limit) {
  fd_ = OpenOwn(path_);
  if (fd_ >= 0) Load();
}

History::~History() {
  if (fd_ >= 0) ::close(fd_);
}

void History::Load() {
  std::string data;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(data.size()))) > 0) {
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t lines = 0;
  for (std::string& line : util::SplitEvery(data, '\n')) {
    if (util::TrimSpace(line).empty()) continue;
    ++lines;
    entries_.push_back(std::move(line));
    if (entries_.size() > limit_) entries_.pop_front();
  }
  if (lines > limit_) Rewrite();
}

// Keeps the file from growing without end: replaces it by the entries kept in memory.
void History::Rewrite() {
  // Created exclusively under a name nobody can guess beforehand.
  std::string tmp = path_ + ".XXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) return;
  std::string text;
  for (const std::string& e : entries_) text += e + "\n";
  const bool ok = WriteAll(out, text);
  ::close(out);
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  const int fd = OpenOwn(path_);
  if (fd >= 0) {
    ::close(fd_);
    fd_ = fd;
  }
}

bool History::Add(const std::string& line) {
  if (line.empty()) return false;
  if (!entries_.empty() && entries_.back() == line) return false;
  entries_.push_back(line);
  if (entries_.size() > limit_) entries_.pop_front();
  if (fd_ >= 0) WriteAll(fd_, line + "\n");
  return true;
}

}  // namespace shell

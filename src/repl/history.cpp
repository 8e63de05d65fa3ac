/*
 * Keeps the latest input lines in memory and appends each new one to a file. The constructor opens
 * and loads the file; if it cannot be opened, fd_ stays negative and the history lives in memory
 * alone. The file is cut back to the limit only while loading.
 */
#include "repl/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util/text.hpp"

namespace repl {
namespace {

constexpr int kOpenFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;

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
  fd_ = ::open(path_.c_str(), kOpenFlags, 0666);
  if (fd_ >= 0) Load();
}

History::~History() {
  if (fd_ >= 0) ::close(fd_);
}

void History::Load() {
  std::string data;
  char buf[8192];
  ssize_t n = 0;
  // The bytes read so far are also the next file offset.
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
  // `lines` also counts entries already pushed out: with a limit of 100 and 130 lines, the last
  // 100 stay and the file is rewritten.
  if (lines > limit_) Rewrite();
}

// Keeps the file from growing without end: replaces it by the entries kept in memory.
void History::Rewrite() {
  const std::string tmp = path_ + "." + std::to_string(::getpid());
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return;
  std::string text;
  for (const std::string& e : entries_) text += e + "\n";
  const bool ok = WriteAll(out, text);
  ::close(out);
  // The rename replaces the file in one step, so a failed write leaves the old one whole.
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  // fd_ still refers to the replaced file; without a new descriptor, later lines would not reach
  // the one at path_.
  const int fd = ::open(path_.c_str(), kOpenFlags, 0666);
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

}  // namespace repl

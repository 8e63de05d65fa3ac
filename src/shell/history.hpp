#pragma once
// The shell's line history, kept in a text file of one entered line per line. The file is shared
// by every node on the machine, so entries are only ever appended whole.

#include <cstddef>
#include <deque>
#include <string>

namespace shell {

inline constexpr const char* kHistoryFile = "/tmp/readline.tmp";
inline constexpr std::size_t kHistoryLimit = 500;

class History {
 public:
  // Reads the non-blank lines of the file (created when missing), keeping the last `limit`.
  // A file that cannot be opened is ignored: the history then lives in memory only.
  explicit History(const std::string& path, std::size_t limit = kHistoryLimit);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::deque<std::string>& Entries() const { return entries_; }

  // Records an entered line unless it is empty or equals the last entry; true when recorded.
  bool Add(const std::string& line);

 private:
  void Load();
  void Rewrite();

  std::string path_;
  std::size_t limit_;
  int fd_ = -1;
  std::deque<std::string> entries_;
};

}  // namespace shell

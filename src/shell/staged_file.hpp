#pragma once
// A file written under a temporary name beside its target and renamed onto the target once
// complete. Nobody ever sees a partial file under the target name, and a transfer that fails
// leaves nothing behind: a file already there under the target name stays as it was.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "util/result.hpp"

namespace shell {

class StagedFile {
 public:
  // Creates the temporary file, named after the target plus a suffix unique to this process
  // and this call, exclusively and with permission bits 0666 before the umask, as the target
  // itself would be.
  static util::Result<std::unique_ptr<StagedFile>> Create(const std::string& target);

  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~StagedFile();

  // Appends all of `bytes`.
  util::Result<void> Write(std::span<const std::uint8_t> bytes);
  // Closes the file and renames it onto the target; after a failure the temporary file is gone.
  util::Result<void> Commit();

  const std::string& TempPath() const { return temp_; }

 private:
  StagedFile(std::string target, std::string temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

  std::string target_;
  std::string temp_;
  int fd_;
  bool committed_ = false;
};

// The text of a failed file operation, as the file commands print it.
// "open name: no such file or directory": the operation, the file and the system's reason.
std::string FileErrorText(const char* op, const std::string& name, int err);

}  // namespace shell

/*
 * Joins the operation, the file name and strerror's reason, whose first letter is lowered to read
 * on after the colon.
 */
#include "shell/file_error.hpp"

#include <cctype>
#include <cstring>

namespace shell {

std::string FileErrorText(const char* op, const std::string& name, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return std::string(op) + " " + name + ": " + reason;
}

}  // namespace shell

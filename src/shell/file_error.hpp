#pragma once
// The text of a failed file operation, as the file commands print it.

#include <string>

namespace shell {

// "open name: no such file or directory": the operation, the file and the system's reason.
std::string FileErrorText(const char* op, const std::string& name, int err);

}  // namespace shell

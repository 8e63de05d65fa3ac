#pragma once
// Errors are values with a message text. Fixed error values are compared by identity.

#include <memory>
#include <string>
#include <utility>

namespace util {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  // Identity comparison: two errors are equal only when they are the same value.
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace util

#pragma once
// Errors are plain values: a code and a message text. A module whose callers test for some of
// its errors numbers those in an enum of its own, declared beside them; such an error compares
// by that enum's type and value, so no two modules' codes can meet. Any other error has no code
// and compares by its text.

#include <string>
#include <type_traits>
#include <utility>

namespace util {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  template <typename Code>
  requires std::is_enum_v<Code> Error(Code code, std::string text)
      : module_(&kModuleOf<Code>), code_(static_cast<int>(code)), text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  bool operator==(const Error& other) const {
    return module_ == other.module_ &&
           (module_ != nullptr ? code_ == other.code_ : text_ == other.text_);
  }

 private:
  // One object per code enum: its address tells the modules apart.
  template <typename Code>
  static constexpr char kModuleOf = 0;

  const char* module_ = nullptr;
  int code_ = 0;
  std::string text_;
};

}  // namespace util

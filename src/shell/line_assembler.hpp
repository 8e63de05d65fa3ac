#pragma once
// Lines out of a byte stream that arrives in pieces, none kept longer than a bound: the bytes
// of a longer line are dropped as they come, up to its line end, and the line is reported as
// too long instead. So no input, however long without a line end, grows the node.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace shell {

// The longest command line taken: room for `s` with a whole send buffer and more.
inline constexpr std::size_t kMaxCommandLine = 1 << 20;

class LineAssembler {
 public:
  explicit LineAssembler(std::size_t max) : max_(max) {}

  void Feed(std::string_view bytes);
  // The end of input: an unfinished line becomes the last one.
  void Finish();
  // Forgets everything fed (a new client begins afresh).
  void Clear();

  enum class Next { None, Line, TooLong };
  // The next finished line (without its line end), or TooLong for one over the bound.
  Next Take(std::string& line);

 private:
  void EndLine();

  struct Finished {
    bool TooLong = false;
    std::string Text;
  };
  std::size_t max_;
  std::string current_;
  bool too_long_ = false;  // the current line is over the bound: its bytes are dropped
  std::deque<Finished> finished_;
};

}  // namespace shell

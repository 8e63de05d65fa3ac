/*
 * Cuts the fed bytes at each '\n' and queues the finished lines, which Take hands out in arrival
 * order; an unfinished line carries over to the next Feed.
 */
#include "shell/line_assembler.hpp"

namespace shell {

void LineAssembler::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // With max_ 5, "abc" then "de" still fits, but "abc" then "def" makes 6 and drops the held
    // bytes too.
    if (!too_long_ && current_.size() + piece.size() > max_) {
      too_long_ = true;
      current_.clear();
      current_.shrink_to_fit();
    }
    if (!too_long_) current_.append(piece);
    if (end == std::string_view::npos) return;
    EndLine();
    bytes.remove_prefix(end + 1);
  }
}

void LineAssembler::Finish() {
  if (!current_.empty() || too_long_) EndLine();
}

void LineAssembler::Clear() {
  current_.clear();
  too_long_ = false;
  finished_.clear();
}

void LineAssembler::EndLine() {
  finished_.push_back(Finished{too_long_, std::move(current_)});
  current_.clear();
  too_long_ = false;
}

LineAssembler::Next LineAssembler::Take(std::string& line) {
  if (finished_.empty()) return Next::None;
  Finished f = std::move(finished_.front());
  finished_.pop_front();
  // The caller's `line` keeps its old content here.
  if (f.TooLong) return Next::TooLong;
  line = std::move(f.Text);
  return Next::Line;
}

}  // namespace shell

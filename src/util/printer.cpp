#include "util/printer.hpp"

namespace util {

std::thread StartPrinter(Chan<std::string>& queue, std::function<void(std::string_view)> write) {
  return std::thread([&queue, write = std::move(write)] {
    while (std::optional<std::string> text = queue.Recv()) write(*text);
  });
}

}  // namespace util

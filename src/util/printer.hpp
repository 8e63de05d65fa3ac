#pragma once
// The printer task: writes every text put on a print queue to standard output, in queue order
// and unchanged (texts carry their own line ends). Other tasks queue texts instead of printing
// so that they never wait on the terminal.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/channel.hpp"
#include "util/output.hpp"

namespace util {

inline constexpr std::size_t kPrintQueueCapacity = 1000;

// Starts the task. It runs until the queue is closed, and the queue must outlive it; the node
// never closes its queue, so there the task ends with the process.
std::thread StartPrinter(Chan<std::string>& queue,
                         std::function<void(std::string_view)> write = &Print);

}  // namespace util

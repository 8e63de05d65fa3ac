#include "ip/status_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "util/logging.hpp"
#include "util/text.hpp"
#include "util/unix_socket.hpp"

namespace ip {

namespace {

void SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the watcher went away or stopped reading: its loss
    done += static_cast<std::size_t>(n);
  }
}

void Serve(IPStack& stack, int listener, const MoreStatus& more) {
  while (true) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      util::slog::Warn("Status socket stopped", {{"error", std::strerror(errno)}});
      return;
    }
    // A watcher that does not read must not hold this thread for long.
    const timeval limit{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SendAll(conn, StatusText(stack, more));
    ::close(conn);
  }
}

}  // namespace

std::string StatusText(IPStack& stack, const MoreStatus& more) {
  std::string text;
  // One turn's view of every counter and socket.
  stack.Loop().Call([&] {
    for (const std::unique_ptr<Interface>& iface : stack.Interfaces()) {
      const Interface::Counters& c = iface->Traffic;
      text += util::Sprintf(
          "iface %s %s %llu %llu %llu %llu %llu\n", iface->Name.c_str(), iface->StateString(),
          static_cast<unsigned long long>(c.RxPackets), static_cast<unsigned long long>(c.RxBytes),
          static_cast<unsigned long long>(c.TxPackets), static_cast<unsigned long long>(c.TxBytes),
          static_cast<unsigned long long>(c.RxCut));
    }
    if (more) text += more();
  });
  return text + "end\n";
}

std::string StartStatusSocket(IPStack& stack, const std::string& path, MoreStatus more) {
  const util::Result<int> listener = util::ListenUnix(path, 64);
  if (!listener) return listener.error().Text();
  util::slog::Info("Serving the status", {{"socket", path}});
  // Like the rest of the node, never torn down.
  std::thread([&stack, fd = *listener, more = std::move(more)] {
    Serve(stack, fd, more);
  }).detach();
  return "";
}

}  // namespace ip

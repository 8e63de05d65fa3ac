#include "shell/shell_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shell/line_reader.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/unix_socket.hpp"

namespace shell {

namespace {

// Clients that connected while another has the shell and have sent nothing yet; past this the
// oldest is let go.
constexpr std::size_t kMaxWaiting = 8;

constexpr std::string_view kTakenOver = "[the shell was taken over by another client]\n";

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Standard output becomes `fd` (the client, or /dev/null while nobody has the shell), a reader
// the output serves afresh.
void Redirect(int fd) {
  std::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
  std::clearerr(stdout);
  util::StandardOutput().Reopen();
}

// The lines of whichever client has the shell; takes in and hands the shell over to the next
// clients while it waits for a line.
class ClientLineReader : public LineReader {
 public:
  ClientLineReader(int listener, int null) : listener_(listener), null_(null) {}

  ReadStatus ReadLine(std::string& line) override {
    while (true) {
      // The client stopped reading: what it would be told is lost, so it goes.
      if (client_ >= 0 && util::StandardOutput().Closed()) Leave();
      if (client_ >= 0) {
        switch (lines_.Take(line)) {
          case LineAssembler::Next::Line:
            return ReadStatus::Line;
          case LineAssembler::Next::TooLong:
            return ReadStatus::TooLong;
          case LineAssembler::Next::None:
            break;
        }
        // Its input has ended and every line of it has run: it has its answers.
        if (client_done_) Leave();
      }
      if (!Wait()) return ReadStatus::EndOfInput;
    }
  }

  const std::string& Failure() const { return failure_; }

 private:
  // Waits for the listener, the client and the waiting clients; false on a failure.
  bool Wait() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    if (client_ >= 0) fds.push_back({client_, POLLIN, 0});
    const std::size_t first_waiting = fds.size();
    for (const int fd : waiting_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) return true;
      failure_ = Reason("poll");
      return false;
    }
    // The client's own input first: a client that keeps sending is not idle.
    if (client_ >= 0 && fds[1].revents != 0 && ReadClient()) return true;
    for (std::size_t i = waiting_.size(); i-- > 0;) {
      if (fds[first_waiting + i].revents == 0) continue;
      char byte = 0;
      const ssize_t n = ::recv(waiting_[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      const int fd = waiting_[i];
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
      if (n <= 0) {
        ::close(fd);  // went away without a word (a probe whether the socket answers)
        continue;
      }
      if (client_ >= 0) {
        ::send(client_, kTakenOver.data(), kTakenOver.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        util::slog::Info("Shell taken over by a new client");
        Drop();
      }
      Take(fd);
      return true;
    }
    if (fds[0].revents != 0) Accept();
    return true;
  }

  // Reads what the client sent; true when something came (or its input ended).
  bool ReadClient() {
    char buf[1 << 16];
    const ssize_t n = ::read(client_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {
      lines_.Finish();
      client_done_ = true;
      return true;
    }
    lines_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    return true;
  }

  void Accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // gone before it was taken (ECONNABORTED), or a signal: next turn
    if (client_ < 0) {
      Take(fd);
      return;
    }
    if (waiting_.size() == kMaxWaiting) {
      ::close(waiting_.front());
      waiting_.erase(waiting_.begin());
    }
    waiting_.push_back(fd);
  }

  void Take(int fd) {
    const timeval limit{static_cast<time_t>(kStalledReader.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    client_ = fd;
    client_done_ = false;
    lines_.Clear();
    Redirect(fd);
  }

  void Drop() {
    Redirect(null_);
    ::close(client_);
    client_ = -1;
    client_done_ = false;
    lines_.Clear();
  }

  // The client goes: the longest waiting one, if any, has the shell.
  void Leave() {
    Drop();
    if (!waiting_.empty()) {
      const int next = waiting_.front();
      waiting_.erase(waiting_.begin());
      Take(next);
    }
  }

  int listener_;
  int null_;
  int client_ = -1;
  bool client_done_ = false;  // its input ended
  std::vector<int> waiting_;
  LineAssembler lines_{kMaxCommandLine};
  std::string failure_;
};

}  // namespace

std::string ServeShellSocket(Repl& shell, const std::string& path) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Reason("open /dev/null");
  const util::Result<int> listener = util::ListenUnix(path, 16);
  if (!listener) return listener.error().Text();
  // A client that goes away while results are written must not end the node.
  std::signal(SIGPIPE, SIG_IGN);
  ::dup2(null, STDIN_FILENO);
  Redirect(null);
  util::slog::Info("Serving the shell", {{"socket", path}});

  ClientLineReader reader(*listener, null);
  shell.RunLoop(reader);
  return reader.Failure();
}

}  // namespace shell

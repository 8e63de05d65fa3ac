/*
 * Serves the shell over a Unix socket, one client at a time: each connection takes the place of
 * standard input and output while the command loop runs, then /dev/null does. It returns only on
 * failure, with the reason as text.
 */
#include "shell/shell_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "shell/line_reader.hpp"
#include "util/logging.hpp"

namespace shell {

namespace {

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Standard input and output become `fd` (the connection, or /dev/null between connections).
void Redirect(int fd) {
  // Pending output belongs to the old target and must leave before the descriptor changes.
  std::fflush(stdout);
  ::dup2(fd, STDIN_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // The last client's end of input would otherwise stick to stdin and end the next loop at once.
  std::clearerr(stdin);
  std::clearerr(stdout);
}

}  // namespace

std::string ServeShellSocket(Repl& shell, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The terminating zero must fit too: a 108-byte sun_path takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return "shell socket path too long";
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Reason("open /dev/null");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Reason("socket");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Reason("bind " + path);
  }
  if (::listen(listener, 4) != 0) return Reason("listen " + path);
  // A connection that goes away while results are written must not end the node.
  std::signal(SIGPIPE, SIG_IGN);
  Redirect(null);
  util::slog::Info("Serving the shell", {{"socket", path}});

  while (true) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Reason("accept " + path);
    }
    Redirect(conn);
    ::close(conn);
    PlainLineReader reader(stdin, nullptr);
    shell.RunLoop(reader);
    // Replaces the last descriptors of the connection, which closes it for the client.
    Redirect(null);
  }
}

}  // namespace shell

#include "util/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util {

namespace {

Unexpected Reason(const std::string& what, int err) {
  return Unexpected(Error(what + ": " + std::strerror(err)));
}

// 0 when a process listens on the socket at `sa` (EAGAIN: its queue is full), else connect's
// errno. A connection that is made is closed at once without a byte: the shell takes a client
// that sends nothing for no operator.
int ConnectErrno(const sockaddr_un& sa) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return errno;
  const int err =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(probe);
  return err == EAGAIN ? 0 : err;
}

bool Fill(sockaddr_un& sa, const std::string& path) {
  sa = sockaddr_un{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Puts the listening socket at `tmp` under `path`. A link never replaces a file, so of two
// nodes started at once on one path only one gets it; the other finds it served.
Result<void> Publish(const std::string& tmp, const std::string& path, const sockaddr_un& sa) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::link(tmp.c_str(), path.c_str()) == 0) return {};
    if (errno != EEXIST) {
      // A file system without hard links: the rename is all there is.
      if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
      return Reason("rename " + tmp, errno);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return Unexpected(Error(path + " exists and is not a socket"));
    }
    const int err = ConnectErrno(sa);
    if (err == 0) {
      return Unexpected(Error(path + " is served by another process (its socket answers)"));
    }
    if (err != ECONNREFUSED && err != ENOENT) return Reason("connect " + path, err);
    ::unlink(path.c_str());  // stale: nobody listens there any more
  }
  return Unexpected(Error(path + " keeps changing under another process"));
}

}  // namespace

Result<int> ListenUnix(const std::string& path, int backlog) {
  sockaddr_un sa{};
  // The socket is made under a name of its own beside the path, so that the path shows only a
  // socket that listens with its final mode.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".new";
  sockaddr_un tmp_sa{};
  if (!Fill(sa, path) || !Fill(tmp_sa, tmp)) {
    return Unexpected(Error("socket path too long: " + path));
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Reason("socket", errno);
  ::unlink(tmp.c_str());  // left by an earlier process of this number
  const auto fail = [&](Unexpected why) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return why;
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&tmp_sa), sizeof tmp_sa) != 0) {
    return fail(Reason("bind " + tmp, errno));
  }
  // Nobody can connect before listen, and the mode is set on the file before: the umask
  // (process-wide, shared with other threads) is left alone.
  if (::chmod(tmp.c_str(), S_IRUSR | S_IWUSR) != 0) return fail(Reason("chmod " + tmp, errno));
  if (::listen(fd, backlog) != 0) return fail(Reason("listen " + tmp, errno));
  if (Result<void> published = Publish(tmp, path, sa); !published) {
    return fail(Unexpected(published.error()));
  }
  ::unlink(tmp.c_str());
  return fd;
}

}  // namespace util

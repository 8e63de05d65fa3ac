/*
 * Blocks SIGINT and SIGTERM before opening a signalfd for them, since an unblocked signal would
 * still take its default action and end the process.
 */
#include "common/signals.hpp"

#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace linktools {

util::Result<int> StopSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0)
    return util::Unexpected(util::Error(std::string("signalfd: ") + std::strerror(errno)));
  return fd;
}

}  // namespace linktools

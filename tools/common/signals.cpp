#include "common/signals.hpp"

#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linktools {

int StopSignalFdOrExit(const char* program) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: signalfd: %s\n", program, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

}  // namespace linktools

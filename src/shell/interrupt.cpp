#include "shell/interrupt.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace shell {

namespace {

// The signal handler only writes this eventfd (async-signal-safe); the loop watches it.
int g_interrupts = -1;
// The loop's: the action of the scope that lives now.
std::function<void()> g_action;

void OnSignal(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_interrupts, &one, sizeof one);
  errno = saved;
}

void OnReadable() {
  std::uint64_t count = 0;
  while (::read(g_interrupts, &count, sizeof count) < 0 && errno == EINTR) {
  }
  if (count != 0 && g_action) {
    const std::function<void()> action = g_action;
    action();
  }
}

}  // namespace

InterruptScope::InterruptScope(util::EventLoop& loop, std::function<void()> on_interrupt)
    : loop_(loop) {
  bool watched = true;
  loop.Call([&] {
    if (g_interrupts < 0) {
      g_interrupts = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (g_interrupts < 0 || !loop.Watch(g_interrupts, OnReadable)) {
        if (g_interrupts >= 0) ::close(g_interrupts);
        g_interrupts = -1;
        watched = false;
        return;
      }
    }
    g_action = std::move(on_interrupt);
  });
  if (!watched) return;  // no way to hear it: SIGINT keeps its meaning
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  installed_ = ::sigaction(SIGINT, &sa, &previous_) == 0;
  // The shell's task waits in the kernel meanwhile: the signal goes to a task that runs (a
  // sanitizer runtime holds a handler back until its task leaves such a wait).
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  blocked_ = installed_ && ::pthread_sigmask(SIG_BLOCK, &block, &mask_) == 0;
}

InterruptScope::~InterruptScope() {
  if (blocked_) ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  loop_.Call([] { g_action = nullptr; });
}

}  // namespace shell

/*
 * Makes and joins the namespaces a node lives in, through raw clone, setns and capability calls. A
 * node starts with a clone whose child, when not root, writes its own id maps before going on. A
 * later process finds the same namespaces through /proc and joins them before it forks. Failures
 * come back as results carrying the errno text, except in the cloned child, which prints and
 * exits.
 */
#include "linuxnode/namespaces.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace linuxnode {

namespace {

util::Unexpected Failed(const std::string& what, int err) {
  std::string text = "cannot " + what + ": " + std::strerror(err);
  if (err == EPERM || err == ENOSPC || err == EUSERS) {
    text +=
        " (user namespaces may be forbidden here: see kernel.unprivileged_userns_clone "
        "and user.max_user_namespaces)";
  }
  return util::Unexpected(util::Error(text));
}

}  // namespace

util::Result<void> WriteFile(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failed("open " + path, errno);
  const ssize_t n = ::write(fd, value.data(), value.size());
  const int err = errno;
  ::close(fd);
  // A short write counts as a failure too. The errno is saved before close, which could overwrite
  // it.
  if (n != static_cast<ssize_t>(value.size())) return Failed("write " + path, err);
  return {};
}

util::Result<pid_t> StartInNewNamespaces(bool* in_user_namespace) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  *in_user_namespace = uid != 0;
  const int flags = CLONE_NEWNET | CLONE_NEWPID | (*in_user_namespace ? CLONE_NEWUSER : 0);
  // Without a new stack: the child goes on from here with a copy of the memory, as after fork.
  const long child = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child < 0) {
    return Failed(*in_user_namespace ? "make a user namespace" : "make a network namespace", errno);
  }
  // The caller leaves here with the child's pid, and a root child with 0, having no ids to map.
  if (child > 0 || !*in_user_namespace) return static_cast<pid_t>(child);
  // The user stays itself inside; a user without privilege may map only its own ids, and its
  // gid only once setgroups is denied.
  const std::string uids = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
  // Inside id, outside id, count: gid 1000 gives "1000 1000 1".
  const std::string gids = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  for (const auto& [path, value] :
       {std::pair{"/proc/self/setgroups", std::string("deny")},
        std::pair{"/proc/self/uid_map", uids}, std::pair{"/proc/self/gid_map", gids}}) {
    // The child is already a process of its own, so its error can't reach the caller as a result;
    // the caller sees exit status 1.
    if (auto written = WriteFile(path, value); !written) {
      std::fprintf(stderr, "linuxnode: %s\n", written.error().Text().c_str());
      ::_exit(1);
    }
  }
  return 0;
}

util::Result<void> JoinNamespaces(pid_t pid, bool* in_user_namespace) {
  const std::string base = "/proc/" + std::to_string(pid) + "/ns/";
  struct stat mine {
  }, theirs{};
  if (::stat("/proc/self/ns/user", &mine) != 0 || ::stat((base + "user").c_str(), &theirs) != 0)
    return Failed("find the namespaces of process " + std::to_string(pid), errno);
  *in_user_namespace = mine.st_ino != theirs.st_ino;
  // The user namespace comes first, since joining it gives the capabilities that the other two
  // joins need.
  for (const char* kind : {"user", "net", "pid"}) {
    // setns refuses the user namespace the caller is already in.
    if (std::strcmp(kind, "user") == 0 && !*in_user_namespace) continue;
    const int fd = ::open((base + kind).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failed("open " + base + kind, errno);
    const int joined = ::setns(fd, 0);
    const int err = errno;
    ::close(fd);
    if (joined != 0) return Failed(std::string("join the ") + kind + " namespace", err);
  }
  return {};
}

void KeepNetworkCapabilities() {
  if (::geteuid() == 0) return;  // root keeps its capabilities across exec anyway
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const int caps[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};
  // CAP_NET_ADMIN is 12, so it sets bit 12 of data[0].
  for (int cap : caps) data[cap / 32].inheritable |= 1u << (cap % 32);
  // A capability can be raised as ambient only when it is both permitted and inheritable, so this
  // comes before the prctl calls.
  if (::syscall(SYS_capset, &header, data) != 0) return;
  for (int cap : caps) ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
}

}  // namespace linuxnode

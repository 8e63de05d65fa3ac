#pragma once
// A Linux TUN device made by this process: IPv4 packets without a packet-information header,
// one per read or write. The device lives as long as the object; with it go its address and
// every route through it.

#include <memory>
#include <optional>
#include <string>

#include "util/netaddr.hpp"

namespace linktools {

class TunDevice {
 public:
  // Creates the device `name`. On failure returns nullptr and sets *err to a one-line reason.
  static std::unique_ptr<TunDevice> Create(const std::string& name, std::string* err);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Gives the kernel side `address` with a `bits`-long prefix and an MTU of 1500 (so that one
  // packet always fits one datagram) and brings the device up, which also makes the kernel
  // route the prefix through it.
  bool Configure(util::Addr address, int bits, std::string* err);
  // Routes `prefix` through the device: to `gateway` on the link when one is given, else to
  // the far end of the link, which takes it all.
  bool AddRoute(const util::Prefix& prefix, std::string* err,
                std::optional<util::Addr> gateway = std::nullopt);
  // Brings up the device `name` of the current network namespace (the loopback device "lo").
  static bool BringUp(const std::string& name, std::string* err);

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  TunDevice(int fd, int control, std::string name)
      : fd_(fd), control_(control), name_(std::move(name)) {}
  bool Fail(const char* what, std::string* err) const;

  int fd_;       // the packet side
  int control_;  // an AF_INET socket for the configuration requests
  std::string name_;
};

}  // namespace linktools

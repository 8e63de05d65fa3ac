/*
 * Each public function here fills in one or two hand-built rtnetlink messages and sends each over
 * a short-lived socket, except the one that marks a socket with a plain setsockopt. Request keeps
 * the message as one growing byte buffer: the constructor lays down the header and fixed body,
 * attributes are appended behind them, and Send turns the kernel's acknowledgement into an errno.
 * Rules and routes that already exist count as success, so setup can be repeated.
 */
#include "linuxnode/pod_routing.hpp"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/ip.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace linuxnode {

namespace {

constexpr std::uint32_t kRulePriority = 100;  // before the main table's rule (32766)

util::Unexpected Failed(const std::string& what, int err) {
  std::string text = "cannot " + what + ": " + std::strerror(err);
  if (err == EPERM || err == EACCES) text += " (the node needs CAP_NET_ADMIN in the pod)";
  return util::Unexpected(util::Error(text));
}

// One rtnetlink request, attributes appended as it is built.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t size) {
    buf_.resize(NLMSG_LENGTH(size));
    auto* h = Header();
    h->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a successful request too; without it the recv in Send
    // would wait for a reply that never comes.
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    std::memcpy(NLMSG_DATA(h), body, size);
    h->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  }
  // Appends one attribute at the next 4-byte boundary. A 32-bit value takes 8 bytes, 4 of header
  // and 4 of data. The resize may move the buffer, so pointers into it are taken afterwards, and
  // Open hands out an offset instead of a pointer.
  void Add(std::uint16_t type, const void* data, std::size_t size) {
    const std::size_t at = NLMSG_ALIGN(buf_.size());
    buf_.resize(at + RTA_SPACE(size));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(rta), data, size);
    Header()->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  }
  void Add32(std::uint16_t type, std::uint32_t value) { Add(type, &value, sizeof value); }
  // Opens a nested attribute; Close() with what it returned ends it.
  std::size_t Open(std::uint16_t type) {
    const std::size_t at = NLMSG_ALIGN(buf_.size());
    Add(type, nullptr, 0);
    return at;
  }
  // Sets the length to everything appended since Open, header included, so it must run before a
  // sibling attribute is added.
  void Close(std::size_t at) {
    reinterpret_cast<rtattr*>(buf_.data() + at)->rta_len =
        static_cast<std::uint16_t>(buf_.size() - at);
  }
  // Sends it and reads the kernel's answer: 0, or the errno it gives.
  int Send() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (::sendto(fd, buf_.data(), buf_.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      // errno is copied here because the close below may overwrite it.
      result = errno;
    } else {
      alignas(nlmsghdr) char answer[4096];
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n < 0) {
        result = errno;
      } else {
        const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
        // An acknowledgement is an NLMSG_ERROR message with error 0; a refusal carries a negative
        // errno, so -EEXIST becomes EEXIST.
        if (NLMSG_OK(h, static_cast<std::uint32_t>(n)) && h->nlmsg_type == NLMSG_ERROR)
          result = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      }
    }
    ::close(fd);
    return result;
  }

 private:
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<char> buf_;
};

std::uint32_t NetworkOrder(const util::Addr& addr) {
  return htonl(addr.V4Int());
}

util::Result<void> AddRule(std::optional<std::uint32_t> mark, std::uint32_t table,
                           std::uint32_t priority) {
  fib_rule_hdr rule{};
  rule.family = AF_INET;
  rule.action = FR_ACT_TO_TBL;
  // This header field has only 8 bits, too few for table 4242, so the number travels in FRA_TABLE.
  rule.table = RT_TABLE_UNSPEC;
  Request req(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &rule, sizeof rule);
  req.Add32(FRA_PRIORITY, priority);
  req.Add32(FRA_TABLE, table);
  // Without a mark attribute the rule matches every packet; the all-ones mask compares the whole
  // mark.
  if (mark) {
    req.Add32(FRA_FWMARK, *mark);
    req.Add32(FRA_FWMASK, ~std::uint32_t{0});
  }
  if (const int err = req.Send(); err != 0 && err != EEXIST)
    return Failed("add a routing rule to table " + std::to_string(table), err);
  return {};
}

}  // namespace

util::Result<void> MarkLinkSocket(int fd) {
  const std::uint32_t mark = kLinkMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return Failed("mark a link socket", errno);
  return {};
}

util::Result<void> AddPodRules() {
  // Lower priorities are tried first: 100 sends marked packets to the main table, 101 sends
  // packets to the node's. A marked packet that finds no route in main goes on to rule 101, which
  // has no mark condition.
  if (auto added = AddRule(kLinkMark, RT_TABLE_MAIN, kRulePriority); !added) return added;
  return AddRule(std::nullopt, kNodeTable, kRulePriority + 1);
}

util::Result<void> AddPodRoute(const util::Prefix& prefix, int ifindex,
                               std::optional<util::Addr> gateway) {
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = static_cast<unsigned char>(prefix.Bits());
  rt.rtm_table = RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = ifindex == 0 || gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  // An unreachable route ends the lookup with an error, so the packet does not go on to later
  // rules such as the main table's at 32766.
  rt.rtm_type = ifindex == 0 ? RTN_UNREACHABLE : RTN_UNICAST;
  Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, &rt, sizeof rt);
  req.Add32(RTA_TABLE, kNodeTable);
  req.Add32(RTA_DST, NetworkOrder(prefix.Masked().Address()));
  if (ifindex != 0) req.Add32(RTA_OIF, static_cast<std::uint32_t>(ifindex));
  if (gateway) req.Add32(RTA_GATEWAY, NetworkOrder(*gateway));
  // The unreachable default comes last of all: any real default route goes before it.
  if (ifindex == 0) req.Add32(RTA_PRIORITY, ~std::uint32_t{0});
  if (const int err = req.Send(); err != 0 && err != EEXIST)
    return Failed("add the route " + prefix.String() + " to the node's table", err);
  return {};
}

util::Result<void> SetDeviceForwarding(int ifindex, bool forward) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = ifindex;
  Request req(RTM_SETLINK, 0, &link, sizeof link);
  // The settings sit three levels deep. With a 32-byte header and body, the nests open at offsets
  // 32, 36 and 40; two 8-byte settings end the buffer at 60, giving lengths 28, 24 and 20.
  const std::size_t spec = req.Open(IFLA_AF_SPEC);
  const std::size_t inet = req.Open(AF_INET);
  const std::size_t conf = req.Open(IFLA_INET_CONF);
  req.Add32(IPV4_DEVCONF_FORWARDING, forward ? 1 : 0);
  req.Add32(IPV4_DEVCONF_RP_FILTER, 0);
  req.Close(conf);
  req.Close(inet);
  req.Close(spec);
  if (const int err = req.Send(); err != 0)
    return Failed("set forwarding on device " + std::to_string(ifindex), err);
  return {};
}

}  // namespace linuxnode

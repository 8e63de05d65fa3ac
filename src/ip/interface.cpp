#include "ip/interface.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ip/output_batch.hpp"
#include "ip/packet.hpp"
#include "ip/stack.hpp"
#include "util/datagram_batch.hpp"
#include "util/receive_buffer.hpp"
#include "util/sockaddr.hpp"
#include "util/text.hpp"

namespace ip {

namespace {

// Messages taken from the socket with one system call when several are queued. With receive
// offload (UDP_GRO) the kernel may join a run of datagrams of one size from one sender into
// one message of up to 64 KiB, so every slot has that size; only the pages the kernel writes
// into are ever touched.
constexpr std::size_t kReadBatch = 16;
constexpr std::size_t kSlotSize = 65536;

std::string ErrnoText(int err) {
  return std::strerror(err);
}

}  // namespace

Interface::Interface(std::string name, util::Addr assigned_ip, util::Prefix assigned_prefix)
    : Name(std::move(name)),
      AssignedIP(assigned_ip),
      AssignedPrefix(assigned_prefix),
      Logger(util::flog::Log().WithField("interface", Name)) {}

Interface::~Interface() {
  if (Conn >= 0) ::close(Conn);
}

util::Result<std::unique_ptr<Interface>> Interface::NewInterface(const std::string& name,
                                                                 const util::AddrPort& bind,
                                                                 util::Addr assigned_ip,
                                                                 util::Prefix assigned_prefix) {
  const std::string bind_addr = bind.String();
  const util::flog::Entry log = util::flog::Log().WithField("bindAddr", bind_addr);
  const auto fail = [](const util::flog::Entry& record, std::string_view msg) {
    return util::Unexpected(util::Error(BindError::Failed, record.Describe(msg)));
  };
  if (!bind.Address().Is4()) {
    return fail(
        log.WithField("name", name).WithError("address " + bind_addr + ": not an IPv4 address"),
        "Error resolving address");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail(log.WithError("socket: " + ErrnoText(errno)), "Could not bind to address");
  const sockaddr_in sa = util::ToSockaddr(bind);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(log.WithError("listen udp4 " + bind_addr + ": bind: " + ErrnoText(err)),
                "Could not bind to address");
  }
  util::WidenReceiveBuffer(fd);
  auto iface = std::make_unique<Interface>(name, assigned_ip, assigned_prefix);
  iface->Conn = fd;
  return iface;
}

struct Interface::Receiving {
  // The slots of one recvmmsg in one allocation. A packet's payload is a view into it and keeps
  // it alive: while any packet still holds it, the next read takes the spare or a fresh one.
  using SharedBlock = std::shared_ptr<std::uint8_t[]>;
  SharedBlock Block, Spare;
  util::DatagramBatch Batch;

  void TakeFreeBlock() {
    if (Block && Block.use_count() == 1) return;
    std::swap(Block, Spare);
    if (Block && Block.use_count() == 1) return;
    Block = std::make_shared_for_overwrite<std::uint8_t[]>(kReadBatch * kSlotSize);
  }
};

util::Result<void> Interface::Start(IPStack& stack) {
  Logger.Info("Started interface");
  receiving_ = std::make_unique<Receiving>();
  const int on = 1;
  ::setsockopt(Conn, SOL_UDP, UDP_GRO, &on, sizeof on);  // without it: one datagram per message
  return stack.Loop().Watch(Conn, [this, &stack] { ReadBatch(stack); });
}

void Interface::ReadBatch(IPStack& stack) {
  Receiving& r = *receiving_;
  r.TakeFreeBlock();
  r.Batch.Clear();
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    r.Batch.Start(nullptr);
    r.Batch.AddRoom(std::span(r.Block.get() + i * kSlotSize, kSlotSize));
  }
  const int count = r.Batch.Receive(Conn, kReadBatch, MSG_DONTWAIT);
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Logger.WithError("read udp4: " + ErrnoText(errno)).Limited().Info("Read failed");
    stack.Loop().Unwatch(Conn);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const std::size_t len = r.Batch.Length(static_cast<std::size_t>(i));
    const std::size_t segment = r.Batch.JoinedSegmentSize(static_cast<std::size_t>(i));
    const std::size_t step = segment != 0 ? segment : std::max<std::size_t>(len, 1);
    const std::uint8_t* slot = r.Block.get() + static_cast<std::size_t>(i) * kSlotSize;
    for (std::size_t at = 0; at < len || (at == 0 && len == 0); at += step) {
      if (!Enabled) {
        Logger.Limited().Info("Dropping packet on disabled link");
        continue;
      }
      // A link reads at most kMaxDatagram bytes of a datagram: the packet of a longer one is
      // whole only when its total length says so; otherwise it is dropped as cut.
      const std::span<const std::uint8_t> bytes(slot + at,
                                                std::min({step, len - at, kMaxDatagram}));
      ++Traffic.RxPackets;
      Traffic.RxBytes += bytes.size();
      IPPacket packet;
      if (util::Result<void> parsed = ParsePacketInto(packet, this, bytes, r.Block); !parsed) {
        if (parsed.error() == ErrCutPacket) {
          DropCut(parsed.error());
        } else {
          Logger.WithError(parsed.error().Text()).Warn("Dropping packet with malformed header");
        }
        continue;
      }
      stack.DeliverInput(packet);
    }
  }
}

util::Result<int> Interface::SendToNeighbor(util::Addr next_hop,
                                            std::span<const std::uint8_t> header,
                                            std::span<const std::uint8_t> payload,
                                            std::shared_ptr<const void> keep, OutputBatch& batch) {
  if (!Enabled) {
    Logger.Limited().Info("Interface is down, dropping packet");
    return 0;
  }
  const auto it = Neighbors.find(next_hop);
  if (it == Neighbors.end()) {
    util::Error err(
        util::Sprintf("Destination VIP %s is not a known neighbor, cannot find UDP address",
                      next_hop.String().c_str()));
    Logger.WithError(err.Text()).Warn("Dropping packet");
    return util::Unexpected(std::move(err));
  }
  const util::AddrPort& dest = it->second;
  if (!dest.Address().Is4()) {
    util::Error err("write udp4 " + dest.String() + ": address family not supported");
    Logger.WithError(err.Text()).Warn("Dropping packet");
    return util::Unexpected(std::move(err));
  }

  batch.Add(*this, util::ToSockaddr(dest), header, payload, std::move(keep));
  CountSent(header.size() + payload.size());
  return static_cast<int>(header.size() + payload.size());
}

void Interface::DropCut(const util::Error& why) {
  const std::uint64_t total = ++Traffic.RxCut;
  Logger.WithError(why.Text())
      .WithField("dropped", std::to_string(total))
      .OfKind("Dropping cut packet " + Name)
      .Warn("Dropping cut packet");
}

void Interface::CountSent(std::size_t bytes) {
  ++Traffic.TxPackets;
  Traffic.TxBytes += bytes;
}

}  // namespace ip

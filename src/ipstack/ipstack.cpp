#include "ipstack/ipstack.hpp"

#include "util/logging.hpp"
#include "util/strfmt.hpp"

namespace ipstack {

namespace {
std::atomic<std::uint64_t> g_nextStackId{1};
}  // namespace

IPStack::IPStack() : stackId_(g_nextStackId.fetch_add(1)) {}

IPStack::~IPStack() {
  stopping_.store(true);
  for (auto& iface : interfaces) iface->Stop();
}

std::unique_ptr<IPStack> IPStack::Initialize(const IPConfig& config) {
  std::unique_ptr<IPStack> stack(new IPStack());
  for (const InterfaceConfig& ic : config.Interfaces) {
    auto iface = Interface::NewInterface(ic.Name, ic.UDPAddr, ic.AssignedIP, ic.AssignedPrefix);
    for (const NeighborConfig& nc : config.Neighbors) {
      if (nc.InterfaceName == ic.Name) iface->Neighbors[nc.DestAddr] = nc.UDPAddr;
    }
    stack->fixedRoutes_[ic.AssignedPrefix] =
        FwdEntry{RouteType::Local, ic.AssignedPrefix, iface.get(), 0, util::Addr::V4(0)};
    stack->localAddrs[ic.AssignedIP] = true;
    stack->interfaces.push_back(std::move(iface));
  }
  for (const auto& [prefix, nextHop] : config.StaticRoutes) {
    stack->fixedRoutes_[prefix] = FwdEntry{RouteType::Static, prefix, nullptr, 0, nextHop};
  }
  stack->publishTable();
  for (auto& iface : stack->interfaces) iface->Start(*stack);
  // Arrivals are handled by the readers themselves; the record tells the operator that the
  // stack now takes packets.
  util::flog::Log().Info("Started packet handler");
  return stack;
}

bool IPStack::DeliverInput(IPPacket& packet) {
  if (stopping_.load(std::memory_order_relaxed)) return false;
  handleInput(packet);
  return true;
}

void IPStack::RegisterHandler(std::uint8_t protocol, PacketHandler handler) {
  auto owned = std::make_unique<const PacketHandler>(std::move(handler));
  const PacketHandler* published = owned.get();
  {
    std::lock_guard<std::mutex> g(handlerStoreMtx_);
    handlerStore_.push_back(std::move(owned));
  }
  packetHandlers[protocol].store(published, std::memory_order_release);
}

bool IPStack::IsLocalIP(const util::Addr& addr) const {
  return localAddrs.contains(addr);
}

// The stack keeps ownership; the pointer is valid only as long as the stack lives.
util::Result<Interface*> IPStack::getInterfaceByName(const std::string& name) const {
  for (const auto& iface : interfaces) {
    if (iface->Name == name) return iface.get();
  }
  return util::Unexpected(util::Error(util::Sprintf("Interface %s not found", name.c_str())));
}

util::Result<void> IPStack::setInterfaceEnabled(const std::string& name, bool enabled) {
  const util::Result<Interface*> found = getInterfaceByName(name);
  if (!found) return util::Unexpected(found.error());
  Interface* iface = *found;
  std::unique_lock<std::shared_mutex> g(iface->Lock);
  iface->Enabled.store(enabled);
  iface->Logger.Info(enabled ? "Enabling interface" : "Disabling interface");
  g.unlock();
  std::vector<std::function<void(Interface&, bool)>> observers;
  {
    std::lock_guard<std::mutex> o(observersMtx_);
    observers = interfaceObservers_;
  }
  for (const auto& observer : observers) observer(*iface, enabled);
  return {};
}

void IPStack::AddInterfaceObserver(std::function<void(Interface&, bool)> observer) {
  std::lock_guard<std::mutex> g(observersMtx_);
  interfaceObservers_.push_back(std::move(observer));
}

util::Result<void> IPStack::EnableInterface(const std::string& name) {
  return setInterfaceEnabled(name, true);
}

util::Result<void> IPStack::DisableInterface(const std::string& name) {
  return setInterfaceEnabled(name, false);
}

}  // namespace ipstack

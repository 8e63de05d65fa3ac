#include "ip/stack.hpp"

#include "util/logging.hpp"
#include "util/text.hpp"

namespace ip {

IPStack::IPStack(std::unique_ptr<util::EventLoop> loop) : loop_(std::move(loop)) {
  loop_->AddTurnEndHook([this] { batch_.Flush(); });
}

IPStack::~IPStack() {
  loop_->Stop();
}

util::Result<std::unique_ptr<IPStack>> IPStack::Initialize(const IPConfig& config,
                                                           const util::TimeSource& time) {
  util::Result<std::unique_ptr<util::EventLoop>> loop = util::EventLoop::Open(time);
  if (!loop) return util::Unexpected(loop.error());
  std::unique_ptr<IPStack> stack(new IPStack(std::move(*loop)));
  for (const InterfaceConfig& ic : config.Interfaces) {
    util::Result<std::unique_ptr<Interface>> opened =
        Interface::NewInterface(ic.Name, ic.UDPAddr, ic.AssignedIP, ic.AssignedPrefix);
    if (!opened) return util::Unexpected(opened.error());
    std::unique_ptr<Interface> iface = std::move(*opened);
    for (const NeighborConfig& nc : config.Neighbors) {
      if (nc.InterfaceName == ic.Name) iface->Neighbors[nc.DestAddr] = nc.UDPAddr;
    }
    stack->fixed_routes_[ic.AssignedPrefix] =
        FwdEntry{RouteType::Local, ic.AssignedPrefix, iface.get(), 0, util::Addr::V4(0)};
    stack->local_addrs_[ic.AssignedIP] = true;
    stack->interfaces_.push_back(std::move(iface));
  }
  for (const auto& [prefix, next_hop] : config.StaticRoutes) {
    stack->fixed_routes_[prefix] = FwdEntry{RouteType::Static, prefix, nullptr, 0, next_hop};
  }
  stack->BuildTable();
  for (auto& iface : stack->interfaces_) {
    if (util::Result<void> started = iface->Start(*stack); !started) {
      return util::Unexpected(started.error());
    }
  }
  stack->loop_->Start();
  // The record tells the operator that the stack now takes packets.
  util::flog::Log().Info("Started packet handler");
  return stack;
}

void IPStack::RegisterHandler(std::uint8_t protocol, PacketHandler handler) {
  OnLoop([&] { packet_handlers_[protocol] = std::move(handler); });
}

bool IPStack::IsLocalIP(const util::Addr& addr) const {
  return local_addrs_.contains(addr);
}

util::Result<Interface*> IPStack::GetInterfaceByName(const std::string& name) const {
  for (const auto& iface : interfaces_) {
    if (iface->Name == name) return iface.get();
  }
  return util::Unexpected(util::Error(util::Sprintf("Interface %s not found", name.c_str())));
}

util::Result<void> IPStack::SetInterfaceEnabled(const std::string& name, bool enabled) {
  return OnLoop([&]() -> util::Result<void> {
    const util::Result<Interface*> found = GetInterfaceByName(name);
    if (!found) return util::Unexpected(found.error());
    Interface* iface = *found;
    iface->Enabled = enabled;
    iface->Logger.Info(enabled ? "Enabling interface" : "Disabling interface");
    for (const auto& observer : interface_observers_) observer(*iface, enabled);
    return {};
  });
}

void IPStack::AddInterfaceObserver(std::function<void(Interface&, bool)> observer) {
  OnLoop([&] { interface_observers_.push_back(std::move(observer)); });
}

util::Result<void> IPStack::EnableInterface(const std::string& name) {
  return SetInterfaceEnabled(name, true);
}

util::Result<void> IPStack::DisableInterface(const std::string& name) {
  return SetInterfaceEnabled(name, false);
}

}  // namespace ip

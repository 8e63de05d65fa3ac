#include "tcp/socket/table.hpp"

namespace tcp::socket {

bool SocketTable::sidInUse(std::uint16_t sid) {
  {
    std::lock_guard<std::mutex> g(SockTableMtx);
    if (SockTable.count(sid)) return true;
  }
  std::lock_guard<std::mutex> g(LisTableMtx);
  return ListeningSocks.count(sid) != 0;
}

std::uint16_t SocketTable::GetNewSID() {
  // At most one full round: with every identifier taken the last candidate is returned anyway.
  for (int tries = 0;; ++tries) {
    std::uint16_t sid;
    bool check;
    {
      std::lock_guard<std::mutex> g(NextSIDMtx);
      sid = NextSID++;
      // Handing out 65535 brings the 16-bit counter back to 0, so the check already applies to
      // that call.
      if (NextSID == 0) SIDWrapped = true;
      check = SIDWrapped;
    }
    // Before the wrap a number cannot have been used, so the search is skipped. It runs after
    // NextSIDMtx is released, and tries 0 to 65535 cover all 65536 numbers.
    if (!check || tries >= 65535 || !sidInUse(sid)) return sid;
  }
}

bool SocketTable::IsPortBound(std::uint16_t port) {
  std::lock_guard<std::mutex> g(LisTableMtx);
  return UsedPorts.count(port) != 0;
}

void SocketTable::BindPort(std::uint16_t port) {
  std::lock_guard<std::mutex> g(LisTableMtx);
  UsedPorts[port] = true;
}

void SocketTable::UnbindPort(std::uint16_t port) {
  std::lock_guard<std::mutex> g(LisTableMtx);
  UsedPorts.erase(port);
}

bool SocketTable::AddListener(const std::shared_ptr<VTCPListener>& l) {
  std::lock_guard<std::mutex> g(LisTableMtx);
  if (UsedPorts.count(l->LocalPort)) return false;
  UsedPorts[l->LocalPort] = true;
  ListeningSocks[l->SID] = l;
  PORT_TO_SID[l->LocalPort] = l->SID;
  return true;
}

std::shared_ptr<VTCPListener> SocketTable::RemoveListener(std::uint16_t sid) {
  std::lock_guard<std::mutex> g(LisTableMtx);
  auto it = ListeningSocks.find(sid);
  if (it == ListeningSocks.end()) return nullptr;
  std::shared_ptr<VTCPListener> l = std::move(it->second);
  ListeningSocks.erase(it);
  UsedPorts.erase(l->LocalPort);
  auto p = PORT_TO_SID.find(l->LocalPort);
  if (p != PORT_TO_SID.end() && p->second == sid) PORT_TO_SID.erase(p);
  return l;
}

std::shared_ptr<VTCPListener> SocketTable::ListenerOnPort(std::uint16_t port) {
  std::lock_guard<std::mutex> g(LisTableMtx);
  auto p = PORT_TO_SID.find(port);
  if (p == PORT_TO_SID.end()) return nullptr;
  auto it = ListeningSocks.find(p->second);
  return it == ListeningSocks.end() ? nullptr : it->second;
}

namespace {
SocketIdentifier identifierOf(const VTCPConn& c) {
  return {c.LocalIPAddress, c.LocalPort, c.RemoteIPAddress, c.RemotePort};
}
}  // namespace

bool SocketTable::AddConn(const std::shared_ptr<VTCPConn>& c) {
  std::lock_guard<std::mutex> g(SockTableMtx);
  if (!ByIdentifier.emplace(identifierOf(*c), c).second) return false;
  SockTable[c->SID] = c;
  return true;
}

void SocketTable::RemoveConn(const std::shared_ptr<VTCPConn>& c) {
  std::lock_guard<std::mutex> g(SockTableMtx);
  auto it = SockTable.find(c->SID);
  if (it != SockTable.end() && it->second == c) SockTable.erase(it);
  auto by_id = ByIdentifier.find(identifierOf(*c));
  if (by_id != ByIdentifier.end() && by_id->second == c) ByIdentifier.erase(by_id);
}

std::shared_ptr<VTCPConn> SocketTable::MatchConn(const SocketIdentifier& id) {
  std::lock_guard<std::mutex> g(SockTableMtx);
  auto it = ByIdentifier.find(id);
  return it == ByIdentifier.end() ? nullptr : it->second;
}

std::shared_ptr<VTCPConn> SocketTable::FindConn(std::uint16_t sid) {
  std::lock_guard<std::mutex> g(SockTableMtx);
  auto it = SockTable.find(sid);
  return it == SockTable.end() ? nullptr : it->second;
}

}  // namespace tcp::socket

#include "tcp/table.hpp"

namespace tcp {

bool SocketTable::SidInUse(std::uint16_t sid) {
  return SockTable.count(sid) != 0 || FindListener(sid) != nullptr;
}

std::uint16_t SocketTable::GetNewSID() {
  // At most one full round: with every identifier taken the last candidate is returned anyway.
  for (int tries = 0;; ++tries) {
    const std::uint16_t sid = NextSID++;
    if (NextSID == 0) SIDWrapped = true;
    if (!SIDWrapped || tries >= 65535 || !SidInUse(sid)) return sid;
  }
}

bool SocketTable::IsPortBound(std::uint16_t port) {
  return listeners_.count(port) != 0;
}

bool SocketTable::AddListener(const std::shared_ptr<VTCPListener>& l) {
  return listeners_.emplace(l->LocalPort, l).second;
}

std::shared_ptr<VTCPListener> SocketTable::RemoveListener(std::uint16_t sid) {
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second->SID != sid) continue;
    std::shared_ptr<VTCPListener> l = std::move(it->second);
    listeners_.erase(it);
    return l;
  }
  return nullptr;
}

std::shared_ptr<VTCPListener> SocketTable::ListenerOnPort(std::uint16_t port) {
  auto it = listeners_.find(port);
  return it == listeners_.end() ? nullptr : it->second;
}

std::shared_ptr<VTCPListener> SocketTable::FindListener(std::uint16_t sid) {
  for (const auto& [port, l] : listeners_) {
    if (l->SID == sid) return l;
  }
  return nullptr;
}

std::vector<std::shared_ptr<VTCPListener>> SocketTable::Listeners() {
  std::vector<std::shared_ptr<VTCPListener>> all;
  for (const auto& [port, l] : listeners_) all.push_back(l);
  return all;
}

bool SocketTable::AddConn(const std::shared_ptr<VTCPConn>& c) {
  if (!ByIdentifier.emplace(c->Identifier(), c).second) return false;
  SockTable[c->SID] = c;
  return true;
}

void SocketTable::RemoveConn(const std::shared_ptr<VTCPConn>& c) {
  auto it = SockTable.find(c->SID);
  if (it != SockTable.end() && it->second == c) SockTable.erase(it);
  auto by_id = ByIdentifier.find(c->Identifier());
  if (by_id != ByIdentifier.end() && by_id->second == c) ByIdentifier.erase(by_id);
}

std::shared_ptr<VTCPConn> SocketTable::MatchConn(const SocketIdentifier& id) {
  auto it = ByIdentifier.find(id);
  return it == ByIdentifier.end() ? nullptr : it->second;
}

std::shared_ptr<VTCPConn> SocketTable::FindConn(std::uint16_t sid) {
  auto it = SockTable.find(sid);
  return it == SockTable.end() ? nullptr : it->second;
}

}  // namespace tcp

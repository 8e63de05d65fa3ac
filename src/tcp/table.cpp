/*
 * Keeps listeners in one map by port and connections in two maps, by SID and by their four
 * numbers, with SIDs drawn from one counter for both kinds. AddConn and RemoveConn keep the two
 * connection maps in step, so a connection can be found from an arriving segment or from its SID.
 * The port pool stands apart: Take reserves a port, SetOwner names the socket holding it, and
 * ReleaseOwned or Release gives it back.
 */
#include "tcp/table.hpp"

namespace tcp {

bool SocketTable::SidInUse(std::uint16_t sid) {
  return SockTable.count(sid) != 0 || FindListener(sid) != nullptr;
}

std::uint16_t SocketTable::GetNewSID() {
  // At most one full round: with every identifier taken the last candidate is returned anyway.
  for (int tries = 0;; ++tries) {
    const std::uint16_t sid = NextSID++;
    // The 16-bit counter steps from 65535 to 0. Until then each candidate is new, so the in-use
    // lookup is skipped.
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
  // The map is keyed by port, so finding a SID takes a scan. The pointer is moved out before erase
  // destroys the entry.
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
  // This map goes first because it can refuse: on a duplicate, SockTable is still untouched. The
  // SID must be unused, since the next line would replace its entry.
  if (!ByIdentifier.emplace(c->Identifier(), c).second) return false;
  SockTable[c->SID] = c;
  return true;
}

void SocketTable::RemoveConn(const std::shared_ptr<VTCPConn>& c) {
  auto it = SockTable.find(c->SID);
  // Comparing the pointers keeps a late removal from erasing a newer connection that has the same
  // SID or four numbers.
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

namespace {
constexpr std::uint32_t kRange = 65536 - EphemeralPorts::kFirst;
}

std::optional<std::uint16_t> EphemeralPorts::Take(const std::function<bool(std::uint16_t)>& avoid) {
  const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, kRange - 1)(rng_);
  for (std::uint32_t i = 0; i < kRange; ++i) {
    // Wraps past the top: with kRange 64512 and start 64511, i = 0 gives port 65535 and i = 1
    // gives 1024.
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kRange);
    if (owners_.count(port) != 0 || (avoid && avoid(port))) continue;
    // No SID equals -1, so ReleaseOwned cannot free the port before SetOwner has run.
    owners_.emplace(port, kNoOwner);
    return port;
  }
  return std::nullopt;
}

void EphemeralPorts::SetOwner(std::uint16_t port, std::uint16_t sid) {
  owners_[port] = sid;
}

void EphemeralPorts::ReleaseOwned(std::uint16_t port, std::uint16_t sid) {
  auto it = owners_.find(port);
  if (it != owners_.end() && it->second == sid) owners_.erase(it);
}

void EphemeralPorts::Release(std::uint16_t port) {
  owners_.erase(port);
}

bool EphemeralPorts::InUse(std::uint16_t port) const {
  return owners_.count(port) != 0;
}

std::size_t EphemeralPorts::Count() const {
  return owners_.size();
}

}  // namespace tcp

#include "tcp/proto/handover.hpp"

#include <unordered_map>

namespace proto {

// Segments for one connection, kept while at least one procedure has it open.
class HandOverSlot {
 public:
  // A full window of data segments, which can arrive while an accept waits for the ACK that
  // the first of them carries (see VAccept).
  static constexpr std::size_t kBacklog = 64;

  bool Push(packet::TcpPacket seg) {
    {
      std::lock_guard<std::mutex> g(mtx_);
      if (queue_.size() >= kBacklog) return false;
      queue_.push_back(std::move(seg));
    }
    cv_.notify_one();
    return true;
  }

  bool PopUntil(packet::TcpPacket& out, util::Clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!cv_.wait_until(lk, deadline, [&] { return !queue_.empty(); })) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

  bool TryPop(packet::TcpPacket& out) {
    std::lock_guard<std::mutex> g(mtx_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<packet::TcpPacket> queue_;
};

namespace {

struct OpenSlot {
  std::shared_ptr<HandOverSlot> slot;
  int users = 0;
};

// Never destroyed: close procedures on detached threads may still use it while the process exits.
std::mutex& g_mtx = *new std::mutex;
std::unordered_map<const tcp::socket::VTCPConn*, OpenSlot>& g_open =
    *new std::unordered_map<const tcp::socket::VTCPConn*, OpenSlot>;

}  // namespace

bool OfferHandOver(const tcp::socket::VTCPConn& conn, packet::TcpPacket seg) {
  std::shared_ptr<HandOverSlot> slot;
  {
    std::lock_guard<std::mutex> g(g_mtx);
    auto it = g_open.find(&conn);
    if (it == g_open.end()) return false;
    slot = it->second.slot;
  }
  return slot->Push(std::move(seg));
}

HandOverGuard::HandOverGuard(const std::shared_ptr<tcp::socket::VTCPConn>& conn) : conn_(conn) {
  std::lock_guard<std::mutex> g(g_mtx);
  OpenSlot& open = g_open[conn_.get()];
  if (!open.slot) open.slot = std::make_shared<HandOverSlot>();
  ++open.users;
  slot_ = open.slot;
}

HandOverGuard::~HandOverGuard() {
  std::lock_guard<std::mutex> g(g_mtx);
  auto it = g_open.find(conn_.get());
  if (it != g_open.end() && --it->second.users == 0) g_open.erase(it);
}

bool HandOverGuard::AwaitUntil(packet::TcpPacket& out, util::Clock::time_point deadline) {
  return slot_->PopUntil(out, deadline);
}

bool HandOverGuard::TryTake(packet::TcpPacket& out) {
  return slot_->TryPop(out);
}

}  // namespace proto

/*
 * Packs packets into capture records in pending_ and writes that buffer to a descriptor. Open
 * writes the file header before it hands out the writer, so records can only follow it. Record
 * appends and calls Flush once 64 KiB are waiting, and Flush empties the buffer whether or not the
 * write succeeded.
 */
#include "common/pcap_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linktools {

namespace {

constexpr std::uint32_t kMagic = 0xa1b2c3d4;  // microsecond timestamps, written in host order
constexpr std::uint16_t kVersionMajor = 2;
constexpr std::uint16_t kVersionMinor = 4;
constexpr std::uint32_t kSnapLen = 65535;
constexpr std::uint32_t kLinkTypeRawIPv4 = 101;
constexpr std::size_t kFlushAt = 64 * 1024;

// The type of the argument fixes the width in the file. Fields are appended one by one, so no
// struct padding gets in.
template <typename T>
void Append(std::vector<std::uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

}  // namespace

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string& path, std::string* err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *err = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // From here the writer owns fd, and its destructor closes it if the header cannot be written.
  std::unique_ptr<PcapWriter> w(new PcapWriter(fd));
  Append(w->pending_, kMagic);
  Append(w->pending_, kVersionMajor);
  Append(w->pending_, kVersionMinor);
  Append(w->pending_, std::int32_t{0});   // time zone: UTC
  Append(w->pending_, std::uint32_t{0});  // timestamp accuracy
  Append(w->pending_, kSnapLen);
  Append(w->pending_, kLinkTypeRawIPv4);
  if (!w->Flush()) {
    *err = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return w;
}

PcapWriter::~PcapWriter() {
  Flush();
  ::close(fd_);
}

void PcapWriter::Record(std::span<const std::uint8_t> packet, const timespec& when) {
  const auto len = static_cast<std::uint32_t>(packet.size());
  // A packet of 70000 bytes is cut to 65535, but its record still states 70000 as the original
  // length.
  const std::uint32_t kept = std::min(len, kSnapLen);
  Append(pending_, static_cast<std::uint32_t>(when.tv_sec));
  Append(pending_, static_cast<std::uint32_t>(when.tv_nsec / 1000));
  Append(pending_, kept);
  Append(pending_, len);
  pending_.insert(pending_.end(), packet.begin(), packet.begin() + kept);
  if (pending_.size() >= kFlushAt) Flush();
}

void PcapWriter::Record(std::span<const std::uint8_t> packet) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Record(packet, now);
}

bool PcapWriter::Flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    // write may take just part of the buffer, so the loop goes on from `done`.
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == pending_.size();
  pending_.clear();
  return ok;
}

}  // namespace linktools

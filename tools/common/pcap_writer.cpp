/*
 * Writes captured IPv4 packets to disk in two formats, classic pcap and pcapng. Both writers
 * append bytes to the pending_ buffer they inherit, and Flush passes it to the descriptor. Open
 * creates the file, queues the format's header and flushes it at once, so a writer is only handed
 * out once its header has been written. Record then adds whole records and flushes when the buffer
 * has grown large; the destructor flushes the rest and closes the file.
 */
#include "common/pcap_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linktools {

namespace {

// A reader that finds these bytes reversed knows that it must swap the other fields.
constexpr std::uint32_t kMagic = 0xa1b2c3d4;  // microsecond timestamps, written in host order
constexpr std::uint16_t kVersionMajor = 2;
constexpr std::uint16_t kVersionMinor = 4;
// Stated in the file headers and also applied by Record, so no record holds more bytes than the
// header announces.
constexpr std::uint32_t kSnapLen = 65535;
constexpr std::uint32_t kLinkTypeRawIPv4 = 101;
// pcapng names the same by the IPv4-only type: libpcap reads no second interface of type 101.
constexpr std::uint16_t kLinkTypeIPv4 = 228;
// A threshold, not a limit: it is tested after a record is added, so the buffer can exceed it by
// most of a record.
constexpr std::size_t kFlushAt = 64 * 1024;

// Copies the value's bytes in host order. The argument's type decides how many are written, which
// is why callers spell out the width even for a zero.
template <typename T>
void Append(std::vector<std::uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// Writes all of `pending` to fd and empties it; false after a failed write.
bool WriteOut(int fd, std::vector<std::uint8_t>& pending) {
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped. A signal that
  // interrupts it before any byte is written is no failure.
  while (done < pending.size()) {
    const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == pending.size();
  // Emptied even after a failure, so a full disk does not make the buffer grow without end. The
  // result has to be taken before this line.
  pending.clear();
  return ok;
}

// On failure returns a negative descriptor with *err set; on success the caller owns the
// descriptor.
int Create(const std::string& path, std::string* err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) *err = "cannot create " + path + ": " + std::strerror(errno);
  return fd;
}

// pcapng: every block is TYPE LENGTH BODY LENGTH, the body padded to 32 bits, and options
// are CODE LENGTH VALUE (padded) ending in a zero option.
constexpr std::uint32_t kSectionHeader = 0x0a0d0d0a;
// Written in host order like the rest, so a reader can tell the byte order of the section from it.
constexpr std::uint32_t kByteOrderMagic = 0x1a2b3c4d;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kShbUserAppl = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfTsresol = 9;
// The exponent of the time unit: 9 means 10^-9 seconds, which Record must match.
constexpr std::uint8_t kNanoseconds = 9;

// Counts from the start of the vector, so this is right only if what is built there starts on a
// 32-bit boundary. Bodies get a vector of their own for that.
void Pad(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

void Option(std::vector<std::uint8_t>& out, std::uint16_t code, std::span<const std::uint8_t> v) {
  Append(out, code);
  // The length without padding: a 3-byte name is stored with length 3 and one zero after it, 8
  // bytes with the code and length.
  Append(out, static_cast<std::uint16_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
  Pad(out);
}

void TextOption(std::vector<std::uint8_t>& out, std::uint16_t code, const std::string& text) {
  Option(out, code, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Appends the block of `type` around `body`.
void Block(std::vector<std::uint8_t>& out, std::uint32_t type,
           const std::vector<std::uint8_t>& body) {
  // 12 is the type and the two copies of the length, 4 bytes each. The body must already be a
  // multiple of 4, as nothing is padded here.
  const auto length = static_cast<std::uint32_t>(12 + body.size());
  Append(out, type);
  Append(out, length);
  out.insert(out.end(), body.begin(), body.end());
  Append(out, length);
}

}  // namespace

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string& path, std::string* err) {
  const int fd = Create(path, err);
  if (fd < 0) return nullptr;
  // From here on the writer owns fd, so a failed header closes it through the destructor. The
  // constructor is private, which rules out make_unique.
  std::unique_ptr<PcapWriter> w(new PcapWriter(fd));
  Append(w->pending_, kMagic);
  Append(w->pending_, kVersionMajor);
  Append(w->pending_, kVersionMinor);
  Append(w->pending_, std::int32_t{0});   // time zone: UTC
  Append(w->pending_, std::uint32_t{0});  // timestamp accuracy
  Append(w->pending_, kSnapLen);
  Append(w->pending_, kLinkTypeRawIPv4);
  return w->WriteHeader(path, err) ? std::move(w) : nullptr;
}

// A failed write goes unreported here; a caller that needs to know calls Flush first.
CaptureFile::~CaptureFile() {
  Flush();
  ::close(fd_);
}

// Writing the header right away makes an unwritable file fail in Open, where the caller can still
// be told.
bool CaptureFile::WriteHeader(const std::string& path, std::string* err) {
  if (Flush()) return true;
  *err = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

void PcapWriter::Record(std::span<const std::uint8_t> packet, const timespec& when) {
  const auto len = static_cast<std::uint32_t>(packet.size());
  // A packet of 70000 bytes is stored as 65535, and the record keeps both numbers so that a reader
  // can see the cut.
  const std::uint32_t kept = std::min(len, kSnapLen);
  Append(pending_, static_cast<std::uint32_t>(when.tv_sec));
  // Nanoseconds to the microseconds kMagic promises, rounded down: 1234567 becomes 1234.
  Append(pending_, static_cast<std::uint32_t>(when.tv_nsec / 1000));
  Append(pending_, kept);
  Append(pending_, len);
  pending_.insert(pending_.end(), packet.begin(), packet.begin() + kept);
  // Tested only after the whole record is in, so a flush falls between records.
  if (pending_.size() >= kFlushAt) Flush();
}

void PcapWriter::Record(std::span<const std::uint8_t> packet) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Record(packet, now);
}

bool CaptureFile::Flush() {
  return WriteOut(fd_, pending_);
}

std::unique_ptr<PcapngWriter> PcapngWriter::Open(const std::string& path,
                                                 const std::vector<std::string>& interfaces,
                                                 std::string* err) {
  const int fd = Create(path, err);
  if (fd < 0) return nullptr;
  std::unique_ptr<PcapngWriter> w(new PcapngWriter(fd));
  std::vector<std::uint8_t> body;
  Append(body, kByteOrderMagic);
  Append(body, std::uint16_t{1});  // version 1.0
  Append(body, std::uint16_t{0});
  Append(body, std::int64_t{-1});  // section length not given
  TextOption(body, kShbUserAppl, "linkimpair");
  Append(body, kOptionEnd);
  Append(body, std::uint16_t{0});
  Block(w->pending_, kSectionHeader, body);
  // A pcapng interface has no number of its own in the file. Its position counts, from 0, so the
  // order of these blocks is what Record's `interface` refers to.
  for (const std::string& name : interfaces) {
    body.clear();
    Append(body, kLinkTypeIPv4);
    Append(body, std::uint16_t{0});
    Append(body, kSnapLen);
    TextOption(body, kIfName, name);
    Option(body, kIfTsresol, {&kNanoseconds, 1});
    Append(body, kOptionEnd);
    Append(body, std::uint16_t{0});
    Block(w->pending_, kInterfaceDescription, body);
  }
  return w->WriteHeader(path, err) ? std::move(w) : nullptr;
}

// `interface` must be below the number of names given to Open; it is written as it comes.
void PcapngWriter::Record(std::uint32_t interface, std::span<const std::uint8_t> packet,
                          const timespec& when) {
  const auto len = static_cast<std::uint32_t>(packet.size());
  const std::uint32_t kept = std::min(len, kSnapLen);
  // Widened to 64 bits before multiplying, since the nanoseconds since 1970 do not fit in 32.
  const std::uint64_t ns = static_cast<std::uint64_t>(when.tv_sec) * 1'000'000'000u +
                           static_cast<std::uint64_t>(when.tv_nsec);
  // Rounds up to a multiple of 4: 61 bytes kept become 64, with three zeros added below.
  const std::uint32_t padded = (kept + 3) / 4 * 4;
  // 32 is eight 4-byte fields: type, length, interface, two timestamp halves, two sizes and the
  // closing length. For 61 bytes kept the block is 96 long.
  const std::uint32_t length = 32 + padded;
  Append(pending_, kEnhancedPacket);
  Append(pending_, length);
  Append(pending_, interface);
  // The format wants the upper half first whatever the byte order, so the 64-bit value cannot be
  // appended in one piece.
  Append(pending_, static_cast<std::uint32_t>(ns >> 32));
  Append(pending_, static_cast<std::uint32_t>(ns));
  Append(pending_, kept);
  Append(pending_, len);
  pending_.insert(pending_.end(), packet.begin(), packet.begin() + kept);
  pending_.insert(pending_.end(), padded - kept, 0);
  Append(pending_, length);
  if (pending_.size() >= kFlushAt) Flush();
}

void PcapngWriter::Record(std::uint32_t interface, std::span<const std::uint8_t> packet) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Record(interface, packet, now);
}

}  // namespace linktools

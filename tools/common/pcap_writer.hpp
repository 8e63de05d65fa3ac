#pragma once
// A capture file in the classic pcap format with link type 101 (raw IPv4): every record is one
// IPv4 packet, as every datagram of a virtual link is. Records are collected in memory and
// written by Flush; after each Flush the file on disk is complete and readable.
// PcapngWriter below does the same for captures of several points.

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace linktools {

// The file of a capture: records wait in memory until Flush writes them out.
class CaptureFile {
 public:
  ~CaptureFile();  // flushes and closes
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Writes what is waiting. False after a failed write (the failed bytes are lost).
  bool Flush();

 protected:
  explicit CaptureFile(int fd) : fd_(fd) {}
  // Writes the header that Open put in pending_; false (with *err) when it cannot.
  bool WriteHeader(const std::string& path, std::string* err);

  int fd_;
  std::vector<std::uint8_t> pending_;
};

class PcapWriter : public CaptureFile {
 public:
  // Creates (or empties) the file at `path` and writes the file header. On failure returns
  // nullptr and sets *err to the reason.
  static std::unique_ptr<PcapWriter> Open(const std::string& path, std::string* err);

  // Adds one record taken at `when` (wall-clock time). Writes out when much is waiting.
  void Record(std::span<const std::uint8_t> packet, const timespec& when);
  // The same at the current time.
  void Record(std::span<const std::uint8_t> packet);

 private:
  explicit PcapWriter(int fd) : CaptureFile(fd) {}
};

// A capture file in the pcapng format with one interface per capture point (each link of a
// relay), link type 228 (IPv4) and nanosecond timestamps: a datagram that crosses several
// links is recorded once at each, and the interface tells where. Written like PcapWriter.
class PcapngWriter : public CaptureFile {
 public:
  // `interfaces`: the names of the capture points, in the order Record numbers them.
  static std::unique_ptr<PcapngWriter> Open(const std::string& path,
                                            const std::vector<std::string>& interfaces,
                                            std::string* err);

  void Record(std::uint32_t interface, std::span<const std::uint8_t> packet, const timespec& when);
  void Record(std::uint32_t interface, std::span<const std::uint8_t> packet);

 private:
  explicit PcapngWriter(int fd) : CaptureFile(fd) {}
};

}  // namespace linktools

#pragma once
// A capture file in the classic pcap format with link type 101 (raw IPv4): every record is one
// IPv4 packet, as every datagram of a virtual link is. Records are collected in memory and
// written by Flush; after each Flush the file on disk is complete and readable.

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace linktools {

class PcapWriter {
 public:
  // Creates (or empties) the file at `path` and writes the file header. On failure returns
  // nullptr and sets *err to the reason.
  static std::unique_ptr<PcapWriter> Open(const std::string& path, std::string* err);
  ~PcapWriter();  // flushes and closes
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // Adds one record taken at `when` (wall-clock time). Writes out when much is waiting.
  void Record(std::span<const std::uint8_t> packet, const timespec& when);
  // The same at the current time.
  void Record(std::span<const std::uint8_t> packet);
  // Writes what is waiting. False after a failed write (the failed bytes are lost).
  bool Flush();

 private:
  explicit PcapWriter(int fd) : fd_(fd) {}
  int fd_;
  std::vector<std::uint8_t> pending_;
};

}  // namespace linktools

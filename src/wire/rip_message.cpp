/*
 * Translates RIP version 2 messages between their bytes and RipMessage. ParseRip checks the size,
 * then the command and version, then passes the entries one by one to ParseEntry; the first check
 * that fails refuses the whole message with a code and a text. The whole-table request is
 * recognised before that loop, because ParseEntry would refuse its family 0. EncodeRip goes the
 * other way and validates nothing, so its caller must supply sound entries.
 */
#include "wire/rip_message.hpp"

#include "util/byteorder.hpp"

namespace wire {

namespace {

constexpr std::uint8_t kVersion = 2;

// Offsets inside the header and inside one entry.
constexpr std::size_t kOffCommand = 0;
constexpr std::size_t kOffVersion = 1;
constexpr std::size_t kOffFamily = 0;
constexpr std::size_t kOffTag = 2;
constexpr std::size_t kOffAddress = 4;
constexpr std::size_t kOffMask = 8;
constexpr std::size_t kOffNextHop = 12;
constexpr std::size_t kOffMetric = 16;

// The prefix length of a contiguous netmask, or -1.
int MaskLength(std::uint32_t mask) {
  const std::uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return -1;  // the host part must be all ones
  return __builtin_popcount(mask);
}

std::uint32_t MaskOf(int bits) {
  // Shifting a 32-bit value by 32 is undefined, so length 0 has its own case. Length 24 shifts by
  // 8 and gives 0xffffff00.
  return bits == 0 ? 0 : 0xffffffffu << (32 - bits);
}

// RFC 2453 3.9.2: no multicast, reserved or loopback networks, no net 0 but the default route.
bool IsUnicastNetwork(std::uint32_t address, int bits) {
  const std::uint32_t first = address >> 24;
  if (bits == 0) return address == 0;
  return first != 0 && first != 127 && first < 224;
}

std::string Dotted(std::uint32_t v) {
  return util::Addr::V4(v).String();
}

util::Unexpected Refuse(RipParseError code, std::string why) {
  return util::Unexpected(util::Error(code, std::move(why)));
}

// Reads kRipEntryLen bytes at p without a length check of its own; the size checks in ParseRip
// guarantee them.
util::Result<RipEntry> ParseEntry(const std::uint8_t* p, bool response) {
  RipEntry e;
  e.Family = util::LoadBE16(p + kOffFamily);
  e.Tag = util::LoadBE16(p + kOffTag);
  const std::uint32_t address = util::LoadBE32(p + kOffAddress);
  const std::uint32_t mask = util::LoadBE32(p + kOffMask);
  e.NextHop = util::Addr::V4(util::LoadBE32(p + kOffNextHop));
  e.Metric = util::LoadBE32(p + kOffMetric);
  if (e.Family != kFamilyInet) {
    return Refuse(RipParseError::BadEntry,
                  "address family " + std::to_string(e.Family) + ", not 2");
  }
  const int bits = MaskLength(mask);
  if (bits < 0) {
    return Refuse(RipParseError::BadEntry,
                  "netmask " + Dotted(mask) + " is not a prefix length from 0 to 32");
  }
  if ((address & ~MaskOf(bits)) != 0) {
    return Refuse(RipParseError::BadEntry,
                  "address " + Dotted(address) + " has bits outside its /" + std::to_string(bits));
  }
  if (!IsUnicastNetwork(address, bits)) {
    return Refuse(RipParseError::BadEntry, "network " + Dotted(address) + "/" +
                                               std::to_string(bits) + " is not a unicast one");
  }
  // Metric 16 passes, as it is how a response says that a network is unreachable. In a request the
  // metric is not checked.
  if (response && (e.Metric < 1 || e.Metric > kRipInfinity)) {
    return Refuse(RipParseError::BadEntry, "metric " + std::to_string(e.Metric) + " outside 1..16");
  }
  e.Prefix = util::Prefix(util::Addr::V4(address), bits);
  return e;
}

}  // namespace

util::Addr RipMulticastGroup() {
  return util::Addr::V4(0xe0000009u);
}

bool RipMessage::IsWholeTableRequest() const {
  // The size is tested before Entries[0] is read, so a request without entries gives false.
  return Command == RipCommand::Request && Entries.size() == 1 && Entries[0].Family == 0 &&
         Entries[0].Metric == kRipInfinity;
}

util::Result<RipMessage> ParseRip(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kRipHeaderLen) {
    return Refuse(RipParseError::BadSize, "message of " + std::to_string(bytes.size()) +
                                              " bytes is shorter than its header");
  }
  // 44 bytes are two entries, 45 are refused. A bare header of 4 bytes passes and gives a message
  // without entries.
  if ((bytes.size() - kRipHeaderLen) % kRipEntryLen != 0) {
    return Refuse(RipParseError::BadSize,
                  "message of " + std::to_string(bytes.size()) + " bytes ends inside an entry");
  }
  const std::size_t count = (bytes.size() - kRipHeaderLen) / kRipEntryLen;
  if (count > kRipMaxEntries) {
    return Refuse(RipParseError::BadSize, std::to_string(count) + " entries, more than 25");
  }
  const std::uint8_t command = bytes[kOffCommand];
  if (command != static_cast<std::uint8_t>(RipCommand::Request) &&
      command != static_cast<std::uint8_t>(RipCommand::Response)) {
    return Refuse(RipParseError::BadHeader, "unknown command " + std::to_string(command));
  }
  if (bytes[kOffVersion] != kVersion) {
    return Refuse(RipParseError::BadHeader,
                  "version " + std::to_string(bytes[kOffVersion]) + ", not 2");
  }
  RipMessage m;
  // The command was compared with both enumerators above, so the cast yields a named value.
  m.Command = static_cast<RipCommand>(command);
  const bool response = m.Command == RipCommand::Response;
  // The one entry of a whole-table request is not a route: family 0, metric 16.
  if (!response && count == 1) {
    const std::uint8_t* p = bytes.data() + kRipHeaderLen;
    if (util::LoadBE16(p + kOffFamily) == 0 && util::LoadBE32(p + kOffMetric) == kRipInfinity) {
      // The entry is built afresh, so whatever the tag, address, mask and next hop held on the
      // wire is dropped.
      m.Entries.push_back(
          RipEntry{0, 0, util::Prefix(util::Addr::V4(0), 0), util::Addr::V4(0), kRipInfinity});
      return m;
    }
  }
  m.Entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    util::Result<RipEntry> e =
        ParseEntry(bytes.data() + kRipHeaderLen + i * kRipEntryLen, response);
    if (!e) {
      // Puts the entry's position, counted from 1, before the reason ParseEntry gave.
      return Refuse(RipParseError::BadEntry,
                    "entry " + std::to_string(i + 1) + ": " + e.error().Text());
    }
    m.Entries.push_back(*e);
  }
  return m;
}

std::vector<std::uint8_t> EncodeRip(const RipMessage& message) {
  // The zero fill matters for entries of another family, whose address, mask and next hop are not
  // written below. A whole-table request thus becomes 24 bytes in which only the command, the
  // version and the last byte, 16, are not zero.
  std::vector<std::uint8_t> out(kRipHeaderLen + message.Entries.size() * kRipEntryLen, 0);
  out[kOffCommand] = static_cast<std::uint8_t>(message.Command);
  out[kOffVersion] = kVersion;
  std::uint8_t* p = out.data() + kRipHeaderLen;
  for (const RipEntry& e : message.Entries) {
    util::StoreBE16(p + kOffFamily, e.Family);
    util::StoreBE16(p + kOffTag, e.Tag);
    if (e.Family == kFamilyInet) {
      util::StoreBE32(p + kOffAddress, e.Prefix.Address().V4Int());
      util::StoreBE32(p + kOffMask, MaskOf(e.Prefix.Bits()));
      util::StoreBE32(p + kOffNextHop, e.NextHop.V4Int());
    }
    util::StoreBE32(p + kOffMetric, e.Metric);
    p += kRipEntryLen;
  }
  return out;
}

RipMessage WholeTableRequest() {
  RipMessage m;
  m.Command = RipCommand::Request;
  m.Entries.push_back(
      RipEntry{0, 0, util::Prefix(util::Addr::V4(0), 0), util::Addr::V4(0), kRipInfinity});
  return m;
}

}  // namespace wire

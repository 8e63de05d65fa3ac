/*
 * Turns the profile and congestion-control words of commands into enum values, and derives the
 * window shift that makes a receive buffer fit the window field.
 */
#include "tcp/profile.hpp"

namespace tcp {

std::optional<Profile> ProfileFromName(std::string_view name) {
  if (name == "classic") return Profile::Classic;
  if (name == "standard") return Profile::Standard;
  return std::nullopt;
}

const char* ProfileName(Profile p) {
  return p == Profile::Standard ? "standard" : "classic";
}

// A buffer up to 65535 needs no shift. For 1048576, a shift of 4 still leaves 65536, so the result
// is 5. The cap of 14 ends the loop for buffers that would not fit even then.
std::uint8_t WindowShiftFor(std::uint32_t buffer) {
  std::uint8_t shift = 0;
  while ((buffer >> shift) > 0xFFFF && shift < 14) ++shift;
  return shift;
}

std::optional<CongestionControl> KnownAlgorithm(std::string_view name) {
  if (name == "none") return CongestionControl::None;
  if (name == "tahoe") return CongestionControl::Tahoe;
  if (name == "reno") return CongestionControl::Reno;
  if (name == "newreno") return CongestionControl::NewReno;
  if (name == "cubic") return CongestionControl::Cubic;
  return std::nullopt;
}

AlgorithmChoice AlgorithmFromName(std::string_view name) {
  // An unknown word ends up the same as "none" here; callers that must tell them apart use
  // KnownAlgorithm.
  const CongestionControl cc = KnownAlgorithm(name).value_or(CongestionControl::None);
  const bool standard_only = cc == CongestionControl::Reno || cc == CongestionControl::NewReno ||
                             cc == CongestionControl::Cubic;
  return {cc, standard_only};
}

}  // namespace tcp

#pragma once
// The channel file of a relay serving many links: one line per direction of a link,
//
//   channel FROM TO LISTEN PEER [CONDITION...]
//
// FROM and TO are the node names (for the operator), LISTEN the endpoint the relay binds and
// FROM sends to, PEER the endpoint of TO where the datagrams go, and the conditions are words
// as ApplyCondition reads them. '#' starts a comment.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linkimpair/impair_model.hpp"
#include "util/netaddr.hpp"

namespace linkimpair {

struct ChannelSpec {
  std::string from, to;
  util::AddrPort listen, peer;
  ImpairRates rates;
};

// The channels of the file, or nullopt with "LINE: what is wrong" in *err (first fault only).
std::optional<std::vector<ChannelSpec>> ParseChannels(std::string_view text, std::string* err);

}  // namespace linkimpair

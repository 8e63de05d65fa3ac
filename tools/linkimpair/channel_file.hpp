#pragma once
// The channel file of a relay serving many links: one line per direction of a link,
//
//   channel FROM TO LISTEN PEER [CONDITION...]
//
// FROM names the nodes that send into the channel (joined by ','), TO the node it delivers to,
// LISTEN the endpoint the relay binds and the senders send to, PEER the endpoint of TO where
// the datagrams go, and the conditions are words as ApplyCondition reads them. '#' starts a
// comment. A channel takes datagrams only from its senders' endpoints: the PEERs of the
// channels that deliver to them, or one written in FROM as NAME@ADDR:PORT.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linkimpair/impair_model.hpp"
#include "util/netaddr.hpp"

namespace linkimpair {

struct ChannelSpec {
  std::string from, to;  // node names (from: the senders joined by ',')
  util::AddrPort listen, peer;
  ImpairRates rates;
  std::vector<util::AddrPort> senders;  // the only sources whose datagrams the channel takes
  std::size_t link = 0;                 // the link it belongs to, an index into ChannelFile::links
};

struct ChannelFile {
  std::vector<ChannelSpec> channels;
  // One name per link, its nodes joined by '-' ("h1-r1"): the channels of the same nodes make
  // one link, each direction (or each member's way in) a channel of it.
  std::vector<std::string> links;
};

// The channels of the file, or nullopt with "LINE: what is wrong" in *err (first fault only).
std::optional<ChannelFile> ParseChannels(std::string_view text, std::string* err);

// The first of `listens` that a datagram sent to `peer` would reach: the relay's own endpoint,
// where a datagram would go round for ever. An endpoint bound to 0.0.0.0 takes every local
// address of its port, and a datagram sent to 0.0.0.0 stays on this machine.
std::optional<util::AddrPort> OwnEndpoint(const util::AddrPort& peer,
                                          std::span<const util::AddrPort> listens);

}  // namespace linkimpair

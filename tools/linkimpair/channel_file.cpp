/*
 * Turns the text of a channel file into channels, each with its permitted senders and its link. A
 * first pass checks every line by itself and collects channels and sender names; a second, which
 * needs the whole file, rejects channels that would feed the relay itself, finds the senders'
 * endpoints and groups channels into links. OwnEndpoint does the loop check and may open a socket
 * to learn whether an address is local.
 */
#include "linkimpair/channel_file.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "common/udp.hpp"
#include "linkimpair/conditions.hpp"

namespace linkimpair {
namespace {

// Empty parts are kept except after a final separator: "a,,b" gives "a", "" and "b", while "a,"
// gives just "a".
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

template <typename T>
void AddOnce(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::optional<util::AddrPort> OwnEndpoint(const util::AddrPort& peer,
                                          std::span<const util::AddrPort> listens) {
  for (const util::AddrPort& listen : listens) {
    if (listen.Port() != peer.Port()) continue;
    // Sent to 0.0.0.0, a datagram goes to this machine.
    if (listen.Address() == peer.Address() || peer.Address() == util::Addr::V4(0)) return listen;
    if (listen.Address() == util::Addr::V4(0) && linktools::IsLocalAddress(peer.Address())) {
      return listen;
    }
  }
  return std::nullopt;
}

std::optional<ChannelFile> ParseChannels(std::string_view text, std::string* err) {
  ChannelFile file;
  // This vector and the next two run parallel to file.channels: each accepted line appends to all
  // four.
  std::vector<int> lines;  // the line of each channel
  std::vector<std::vector<std::string>> sender_names;
  std::vector<std::set<std::string>> written;  // senders whose endpoint FROM gives
  std::set<std::string> listens;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  // Reports the line held in `number`, which the second pass therefore sets again for each
  // channel.
  const auto fail = [&](const std::string& what) {
    *err = std::to_string(number) + ": " + what;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    // Without a '#', find returns npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] != "channel" || w.size() < 5)
      return fail("expected 'channel FROM TO LISTEN PEER [CONDITION...]'");
    ChannelSpec c;
    c.to = w[2];
    std::vector<std::string> names;
    std::set<std::string> given;
    for (const std::string& sender : Split(w[1], ',')) {
      const std::size_t at = sender.find('@');
      names.push_back(sender.substr(0, at));
      if (names.back().empty()) return fail("bad sender '" + sender + "'");
      c.from += (c.from.empty() ? "" : ",") + names.back();
      if (at == std::string::npos) continue;
      const auto endpoint = util::AddrPort::Parse(sender.substr(at + 1));
      if (!endpoint || !endpoint->Address().Is4()) return fail("bad sender '" + sender + "'");
      AddOnce(c.senders, *endpoint);
      given.insert(names.back());
    }
    const auto listen = util::AddrPort::Parse(w[3]);
    const auto peer = util::AddrPort::Parse(w[4]);
    if (!listen || !listen->Address().Is4()) return fail("bad endpoint '" + w[3] + "'");
    if (!peer || !peer->Address().Is4()) return fail("bad endpoint '" + w[4] + "'");
    if (!listens.insert(w[3]).second) return fail("endpoint " + w[3] + " is listed twice");
    c.listen = *listen;
    c.peer = *peer;
    for (std::size_t i = 5; i < w.size(); ++i) {
      if (const auto problem = ApplyCondition(w[i], c.rates)) return fail(*problem);
    }
    file.channels.push_back(std::move(c));
    lines.push_back(number);
    sender_names.push_back(std::move(names));
    written.push_back(std::move(given));
  }

  // Every listening endpoint is gathered before the checks, since a channel may also send into one
  // declared further down.
  std::vector<util::AddrPort> bound;
  for (const ChannelSpec& c : file.channels) bound.push_back(c.listen);
  std::map<std::set<std::string>, std::size_t> links;
  for (std::size_t i = 0; i < file.channels.size(); ++i) {
    ChannelSpec& c = file.channels[i];
    number = lines[i];
    if (const auto own = OwnEndpoint(c.peer, bound)) {
      return fail("channel " + c.from + "->" + c.to + " sends to " + c.peer.String() +
                  ", which is the relay's own endpoint " + own->String() +
                  ": its datagrams would go round for ever");
    }
    // A sender's endpoints: where the file delivers to it.
    for (const std::string& name : sender_names[i]) {
      bool known = false;
      for (const ChannelSpec& d : file.channels) {
        if (d.to != name) continue;
        AddOnce(c.senders, d.peer);
        known = true;
      }
      // An endpoint written for the name is enough when no channel delivers to it. For "channel h1
      // r1 ..." without one, some other line must have h1 as its TO, and that line's PEER becomes
      // the sender's endpoint.
      if (!known && written[i].count(name) == 0) {
        return fail("no endpoint of " + name + ", which sends into channel " + c.from + "->" +
                    c.to + ": add a channel to " + name + ", or write " + name + "@ADDR:PORT");
      }
    }
    // A set ignores order, so h1->r1 and r1->h1 both give {h1, r1} and share a link, named "h1-r1"
    // after whichever comes first.
    std::set<std::string> members(sender_names[i].begin(), sender_names[i].end());
    members.insert(c.to);
    // The size before the push below is the index the new name will get; for a known set emplace
    // changes nothing and `it` holds the earlier index.
    const auto [it, added] = links.emplace(members, file.links.size());
    if (added) {
      std::string name;
      for (const std::string& n : sender_names[i]) name += n + "-";
      file.links.push_back(name + c.to);
    }
    c.link = it->second;
  }
  return file;
}

}  // namespace linkimpair

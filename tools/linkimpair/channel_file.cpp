#include "linkimpair/channel_file.hpp"

#include <set>
#include <sstream>

#include "linkimpair/conditions.hpp"

namespace linkimpair {

std::optional<std::vector<ChannelSpec>> ParseChannels(std::string_view text, std::string* err) {
  std::vector<ChannelSpec> out;
  std::set<std::string> listens;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  const auto fail = [&](const std::string& what) {
    *err = std::to_string(number) + ": " + what;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] != "channel" || w.size() < 5)
      return fail("expected 'channel FROM TO LISTEN PEER [CONDITION...]'");
    ChannelSpec c{w[1], w[2], {}, {}, {}};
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
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace linkimpair

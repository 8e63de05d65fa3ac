/*
 * Checks the words that describe a link's impairments and the channel file that carries them.
 * Words are applied one at a time to an ImpairRates, and ConditionWords turns the result back into
 * text. ParseChannels reads a whole file, sets the rates of each channel and works out senders and
 * links from the lines taken together. Refusals are checked by their message as well as by the
 * failed result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linkimpair/channel_file.hpp"
#include "linkimpair/conditions.hpp"
#include "util/netaddr.hpp"

using linkimpair::ApplyCondition;
using linkimpair::ConditionWords;
using linkimpair::ImpairRates;
using linkimpair::ParseChannels;

TEST(Conditions, WordsSetTheirRates) {
  // One object collects all the words, so a word that reset another's field would show up in the
  // checks below. Percentages are kept as fractions: loss=0.5% becomes 0.005.
  ImpairRates r;
  for (const char* word : {"rate=10mbit", "delay=20ms", "jitter=2ms", "loss=0.5%", "dup=1%",
                           "reorder=2.5%", "queue=50"}) {
    EXPECT_EQ(ApplyCondition(word, r), std::nullopt) << word;
  }
  EXPECT_EQ(r.rate_bps, 10'000'000u);
  EXPECT_EQ(r.delay_ms, 20);
  EXPECT_EQ(r.jitter_ms, 2);
  EXPECT_DOUBLE_EQ(r.loss, 0.005);
  EXPECT_DOUBLE_EQ(r.dup, 0.01);
  EXPECT_DOUBLE_EQ(r.reorder, 0.025);
  EXPECT_EQ(r.queue_packets, 50u);
  EXPECT_EQ(ConditionWords(r),
            "rate=10mbit delay=20ms jitter=2ms loss=0.5% dup=1% reorder=2.5% queue=50");
}

TEST(Conditions, RateUnits) {
  struct Case {
    const char* text;
    std::uint64_t bps;
    const char* words;
  };
  // The text need not come back as it was written: 1.5mbit is 1,500,000 bits per second and
  // returns as 1500kbit, without a fraction. A nonzero rate also brings out the queue length,
  // though no queue word was given, while a rate of 0 leaves nothing to write.
  for (const Case& c : {Case{"500kbit", 500'000, "rate=500kbit queue=1000"},
                        Case{"1.5mbit", 1'500'000, "rate=1500kbit queue=1000"},
                        Case{"2gbit", 2'000'000'000, "rate=2gbit queue=1000"}, Case{"0", 0, ""}}) {
    ImpairRates r;
    EXPECT_EQ(ApplyCondition(std::string("rate=") + c.text, r), std::nullopt) << c.text;
    EXPECT_EQ(r.rate_bps, c.bps) << c.text;
    EXPECT_EQ(ConditionWords(r), c.words) << c.text;
  }
}

TEST(Conditions, RefusedWords) {
  // Units are required, except for the plain rate=0 accepted above: rate=10, delay=20 and loss=0.5
  // all fail for want of one. Fractions depend on the word too, since delay=1.5ms is refused but
  // rate=1.5mbit is not.
  for (const char* word :
       {"rate=10", "rate=10mbps", "rate=-1mbit", "rate=200gbit", "rate=", "delay=20", "delay=1.5ms",
        "delay=70000ms", "jitter=-2ms", "loss=0.5", "loss=101%", "dup=x%", "queue=0", "queue=5x",
        "queue=", "speed=10mbit", "rate", "=5"}) {
    ImpairRates r;
    const auto problem = ApplyCondition(word, r);
    ASSERT_TRUE(problem.has_value()) << word;
    EXPECT_NE(problem->find(std::string("'") + word + "'"), std::string::npos) << *problem;
    // A refused word must leave the rates as they were, with no field half set.
    EXPECT_EQ(r, ImpairRates{}) << word;
  }
}

TEST(ChannelFile, ReadsChannelsAndNamesTheFaultyLine) {
  std::string err;
  const auto ok = ParseChannels(
      "# comment\n"
      "channel r1 r2 127.0.0.1:6000 127.0.0.1:5001 rate=10mbit delay=20ms\n"
      "\n"
      "channel r2 r1 127.0.0.1:6001 127.0.0.1:5000  # clean\n",
      &err);
  ASSERT_TRUE(ok.has_value()) << err;
  const auto& channels = ok->channels;
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].from, "r1");
  EXPECT_EQ(channels[0].peer.String(), "127.0.0.1:5001");
  EXPECT_EQ(channels[0].rates.rate_bps, 10'000'000u);
  // The "# clean" at the end of that line has to be dropped as a comment, and a channel without
  // condition words keeps the default rates.
  EXPECT_EQ(channels[1].rates, ImpairRates{});
  // r1's datagrams come from where the relay delivers to r1; both directions are one link.
  EXPECT_EQ(channels[0].senders, std::vector{*util::AddrPort::Parse("127.0.0.1:5000")});
  EXPECT_EQ(channels[1].senders, std::vector{*util::AddrPort::Parse("127.0.0.1:5001")});
  EXPECT_EQ(ok->links, std::vector<std::string>{"r1-r2"});
  EXPECT_EQ(channels[0].link, 0u);
  EXPECT_EQ(channels[1].link, 0u);

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c :
       {Case{"channel a b 127.0.0.1:1\n", "1: expected 'channel FROM TO LISTEN PEER"},
        Case{"\nchannel a b 127.0.0.1:1 nowhere\n", "2: bad endpoint 'nowhere'"},
        Case{"channel a b 127.0.0.1:1 127.0.0.1:2 loss=7\n", "1: 'loss=7': loss wants"},
        Case{"channel a b 127.0.0.1:1 127.0.0.1:2\nchannel b a 127.0.0.1:1 127.0.0.1:3\n",
             "2: endpoint 127.0.0.1:1 is listed twice"},
        Case{"link a b\n", "1: expected"},
        // A sender the relay knows no endpoint of: it could not tell its datagrams from others'.
        Case{"channel a b 127.0.0.1:1 127.0.0.1:2\n",
             "1: no endpoint of a, which sends into "
             "channel a->b: add a channel to a, or "
             "write a@ADDR:PORT"},
        Case{"channel a@nowhere b 127.0.0.1:1 127.0.0.1:2\n", "1: bad sender 'a@nowhere'"},
        // A peer that is the relay's own endpoint: the datagram would go round for ever.
        Case{"channel b a 127.0.0.1:7 127.0.0.1:2\nchannel a b 127.0.0.1:8 127.0.0.1:7\n",
             "2: channel a->b sends to 127.0.0.1:7, which is the relay's own endpoint "
             "127.0.0.1:7: its datagrams would go round for ever"},
        Case{"channel a@127.0.0.1:2 b 127.0.0.1:9 127.0.0.1:9\n", "1: channel a->b sends to"},
        Case{"channel b a 0.0.0.0:7 127.0.0.1:2\nchannel a b 127.0.0.1:8 127.0.0.5:7\n",
             "2: channel a->b sends to 127.0.0.5:7, which is the relay's own endpoint "
             "0.0.0.0:7"},
        Case{"channel b a 127.0.0.1:7 127.0.0.1:2\nchannel a b 127.0.0.1:8 0.0.0.0:7\n",
             "2: channel a->b sends to 0.0.0.0:7, which is the relay's own endpoint "
             "127.0.0.1:7"}}) {
    EXPECT_FALSE(ParseChannels(c.text, &err).has_value()) << c.text;
    // Searching back from position 0 can match only at the very start, so each expected text is a
    // prefix: the line number must come first, and the rest of the message is left open.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
}

TEST(ChannelFile, SendersAndLinksOfEveryShape) {
  std::string err;
  // A link of three (a channel in front of each member), a one-way channel whose sender is
  // written with its endpoint, and a channel to the wildcard address of another machine.
  const auto ok = ParseChannels(
      "channel a,b c 127.0.0.1:6000 127.0.0.1:5002\n"
      "channel a,c b 127.0.0.1:6001 127.0.0.1:5001\n"
      "channel b,c a 127.0.0.1:6002 127.0.0.1:5000\n"
      "channel x@127.0.0.1:5010 y 127.0.0.1:6003 127.0.0.1:5011\n"
      "channel y x 0.0.0.0:6004 192.0.2.1:6000\n",
      &err);
  ASSERT_TRUE(ok.has_value()) << err;
  const auto ep = [](const char* text) { return *util::AddrPort::Parse(text); };
  const auto& c = ok->channels;
  // A sender's endpoint is the peer of the channel that leads to it, even when that channel comes
  // later in the file: a gets port 5000 from the third line and b gets 5001 from the second.
  EXPECT_EQ(c[0].senders, (std::vector{ep("127.0.0.1:5000"), ep("127.0.0.1:5001")}));
  EXPECT_EQ(c[2].senders, (std::vector{ep("127.0.0.1:5001"), ep("127.0.0.1:5002")}));
  // Written and delivered to: both are x's.
  EXPECT_EQ(c[3].senders, (std::vector{ep("127.0.0.1:5010"), ep("192.0.2.1:6000")}));
  EXPECT_EQ(c[3].from, "x");
  // Channels that join the same members share a link, whichever way they run: the first three all
  // join a, b and c and get index 0 in links, the two between x and y get 1.
  EXPECT_EQ(ok->links, (std::vector<std::string>{"a-b-c", "x-y"}));
  EXPECT_EQ((std::vector{c[0].link, c[1].link, c[2].link, c[3].link, c[4].link}),
            (std::vector<std::size_t>{0, 0, 0, 1, 1}));
}

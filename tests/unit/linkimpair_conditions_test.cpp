/*
 * Checks how words such as rate=10mbit become link impairment rates, how rates are written back as
 * words, and how a channel file attaches them to endpoints. ApplyCondition changes the ImpairRates
 * it is given and returns nothing on success or a message on refusal. ParseChannels returns the
 * channels, or no value and an error text that starts with the line number.
 */
#include <gtest/gtest.h>

#include <string>

#include "linkimpair/channel_file.hpp"
#include "linkimpair/conditions.hpp"

using linkimpair::ApplyCondition;
using linkimpair::ConditionWords;
using linkimpair::ImpairRates;
using linkimpair::ParseChannels;

TEST(Conditions, WordsSetTheirRates) {
  ImpairRates r;
  // The words all go into the same record, so a word that disturbed another's field would show
  // below. Percentages are stored as fractions: 0.5% becomes 0.005.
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
  // 1.5mbit comes back as 1500kbit, a whole number in a smaller unit. The queue default of 1000 is
  // written along with a rate, but a rate of 0 yields no words.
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
  for (const char* word :
       {"rate=10", "rate=10mbps", "rate=-1mbit", "rate=200gbit", "rate=", "delay=20", "delay=1.5ms",
        "delay=70000ms", "jitter=-2ms", "loss=0.5", "loss=101%", "dup=x%", "queue=0", "queue=5x",
        "queue=", "speed=10mbit", "rate", "=5"}) {
    ImpairRates r;
    const auto problem = ApplyCondition(word, r);
    ASSERT_TRUE(problem.has_value()) << word;
    EXPECT_NE(problem->find(std::string("'") + word + "'"), std::string::npos) << *problem;
    // A refused word must leave the record as it was.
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
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].from, "r1");
  EXPECT_EQ((*ok)[0].peer.String(), "127.0.0.1:5001");
  EXPECT_EQ((*ok)[0].rates.rate_bps, 10'000'000u);
  EXPECT_EQ((*ok)[1].rates, ImpairRates{});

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
        Case{"link a b\n", "1: expected"}}) {
    EXPECT_FALSE(ParseChannels(c.text, &err).has_value()) << c.text;
    // rfind from position 0 is a prefix test, so the table needs just the start of each message.
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
  }
}

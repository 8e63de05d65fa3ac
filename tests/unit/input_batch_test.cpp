#include "util/input_batch.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(InputBatch, DeferredWorkRunsOncePerKeyWhenTheOuterBatchEnds) {
  std::string log;
  int a = 0, b = 0;
  {
    util::InputBatch batch;
    util::InputBatch::Defer(&a, [&] { log += "a"; });
    {
      util::InputBatch inner;  // nested: still the same batch
      util::InputBatch::Defer(&b, [&] { log += "b"; });
      util::InputBatch::Defer(&a, [&] { log += "A"; });
    }
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(log, "ab");
  // Without a batch, and from work that runs at the end of one, work runs at once.
  util::InputBatch::Defer(&a, [&] { log += "c"; });
  EXPECT_EQ(log, "abc");
  {
    util::InputBatch batch;
    util::InputBatch::Defer(&a, [&] { util::InputBatch::Defer(&b, [&] { log += "e"; }); });
  }
  EXPECT_EQ(log, "abce");
}

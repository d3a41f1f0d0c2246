#include "config/env.h"

#include <gtest/gtest.h>

namespace vira::config {
namespace {

TEST(MergeLookupEnv, BaseWinsThenFile) {
  LookupEnv base = MapLookupEnv({{"A", "process"}, {"EMPTY", ""}});
  LookupEnv merged = MergeLookupEnv(base, {{"A", "file"}, {"B", "file"}, {"EMPTY", "file"}});
  EXPECT_EQ(merged("A"), "process");
  EXPECT_EQ(merged("B"), "file");
  EXPECT_EQ(merged("EMPTY"), "");
  EXPECT_EQ(merged("C"), std::nullopt);
  EXPECT_EQ(MergeLookupEnv(nullptr, {{"B", "file"}})("B"), "file");
}

}  // namespace
}  // namespace vira::config

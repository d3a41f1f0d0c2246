// The connection slots: numbers that keep naming the same memory while the
// pool grows, and slots that come back for reuse.
#include "http/internal/slot_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vira::http::internal {
namespace {

TEST(SlotPool, NumbersKeepTheirSlotAcrossGrowthAndReuse) {
  SlotPool<int> pool;
  // Past the first few chunks, whose sizes double.
  std::vector<int*> slots;
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(pool.Take(), i);
    slots.push_back(&pool.At(i));
    *slots.back() = static_cast<int>(i);
  }
  EXPECT_EQ(std::set<int*>(slots.begin(), slots.end()).size(), slots.size()) << "two numbers share a slot";
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(&pool.At(i), slots[i]) << "slot " << i << " moved";
    EXPECT_EQ(pool.At(i), static_cast<int>(i));
  }
  for (uint32_t i : {63u, 64u, 191u, 192u}) pool.Give(i);  // either side of the first chunk boundaries
  std::set<uint32_t> again;
  for (int i = 0; i < 4; ++i) again.insert(pool.Take());
  EXPECT_EQ(again, (std::set<uint32_t>{63, 64, 191, 192})) << "given-back slots are taken first";
  EXPECT_EQ(pool.Take(), 1000u);
}

}  // namespace
}  // namespace vira::http::internal

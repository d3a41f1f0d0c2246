/*
 * Checks that Service passes repairs and collections on to the collaborators it was built with,
 * and answers with a fixed message when one it needs is null. The fakes do no work: the repairer
 * records the lock it was handed and fails on request, the collector echoes its dry-run flag, so
 * the tests see what went through the service in both directions.
 */
#include "maintenance/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vira::maintenance {
namespace {

struct FakeRepairer : AssetRepairer {
  // Starts null, so a repair that did not reach the fake cannot pass for one that brought the
  // lock.
  OperationLock* lock_given = nullptr;
  bool fail = false;
  Result<asset::RepairResult> Repair(const Context&, std::string_view key, Reader*, OperationLock* lock) override {
    lock_given = lock;
    if (fail) return Fail(Error("disk on fire"));
    return asset::RepairResult{std::string(key), 3, "image/png", true};
  }
};

struct FakeCollector : GarbageCollector {
  Result<release::GCResult> GC(const Context&, bool dry_run) override {
    release::GCResult r;
    r.DryRun = dry_run;
    return r;
  }
};

TEST(MaintenanceService, UnavailableWithoutCollaborators) {
  OperationLock mu;
  FakeRepairer repairer;
  Service none(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.GC(Context::Background(), true).error().message(), "release maintenance service is unavailable");
  EXPECT_EQ(none.Repair(Context::Background(), "k", nullptr).error().message(),
            "asset maintenance service is unavailable");
  // A repairer without a lock is refused with the same message as no repairer, before a null lock
  // can reach the store.
  Service no_lock(nullptr, &repairer, nullptr);
  EXPECT_EQ(no_lock.Repair(Context::Background(), "k", nullptr).error().message(),
            "asset maintenance service is unavailable");
}

// The store takes the operation lock itself, once the body is in.
TEST(MaintenanceService, RepairHandsTheOperationLockToTheStore) {
  OperationLock mu;
  FakeRepairer repairer;
  FakeCollector collector;
  Service s(&mu, &repairer, &collector);
  ASSERT_TRUE(s.Repair(Context::Background(), "k", nullptr));
  EXPECT_EQ(repairer.lock_given, &mu);
  repairer.fail = true;
  EXPECT_EQ(s.Repair(Context::Background(), "k", nullptr).error().message(), "disk on fire");
  EXPECT_TRUE(s.GC(Context::Background(), true)->DryRun);
}

}  // namespace
}  // namespace vira::maintenance

// The change generation: unchanged by reads, new after any write, from this
// handle or another on the same file (as the command line beside a service).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/database.h"
#include "testing/temp_dir.h"

namespace vira::database {
namespace {

const Context kBg = Context::Background();

// Two handles on one database with a table: the service's, and another
// process's such as the command line's.
class ChangeGeneration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Open(kBg, dir_ / "vira.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    auto other_opened = Open(kBg, dir_ / "vira.db");
    ASSERT_TRUE(other_opened) << other_opened.error().message();
    other = std::move(*other_opened);
    ASSERT_TRUE(db->Exec(kBg, "CREATE TABLE t (v INTEGER)"));
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db, other;
};

TEST_F(ChangeGeneration, NewAfterEveryWriteFromAnyHandle) {
  uint64_t g = db->ChangeGeneration();
#ifdef _WIN32
  EXPECT_NE(db->ChangeGeneration(), g);
  GTEST_SKIP() << "without change notification every call is a new generation";
#endif
  {
    auto rows = db->Query(kBg, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows && rows->Next().value_or(false));
  }
  EXPECT_EQ(db->ChangeGeneration(), g) << "a read is no change";

  ASSERT_TRUE(db->Exec(kBg, "INSERT INTO t VALUES (1)"));
  uint64_t after_own = db->ChangeGeneration();
  EXPECT_NE(after_own, g);
  EXPECT_EQ(db->ChangeGeneration(), after_own);

  ASSERT_TRUE(other->Exec(kBg, "INSERT INTO t VALUES (2)"));
  EXPECT_NE(db->ChangeGeneration(), after_own);
}

// Callers on many threads at once, as the request workers are: once a
// write by another handle has returned, no caller that begins after it may
// get the generation from before it, whichever thread took the event.
TEST_F(ChangeGeneration, AWriteIsSeenByEveryLaterCallerOnAnyThread) {
  db->ChangeGeneration();

  struct Round {
    uint64_t before = 0;   // the generation just before the write
    bool written = false;  // the write has returned
  };
  std::mutex mu;
  Round round;
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        Round seen;
        {
          std::lock_guard lock(mu);
          seen = round;
        }
        if (db->ChangeGeneration() == seen.before && seen.written) ++stale;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const uint64_t before = db->ChangeGeneration();
    {
      std::lock_guard lock(mu);
      round = {before, false};
    }
    if (!other->Exec(kBg, "INSERT INTO t VALUES (1)")) {
      ADD_FAILURE() << "insert failed";
      break;
    }
    {
      std::lock_guard lock(mu);
      round.written = true;
    }
    std::this_thread::yield();
  }
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(stale, 0);
}

#ifndef _WIN32
// A writer of another process that is paused inside its commit: SQLite flushes
// the log after writing its frames and makes them visible only after the
// flush. A shim over the system's file layer holds that flush until told.
class PausedFlush {
 public:
  PausedFlush() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "vira-test-paused-flush";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &PausedFlush::Open;
    methods_ = {};
    sqlite3_vfs_register(&vfs_, 0);
  }
  ~PausedFlush() { sqlite3_vfs_unregister(&vfs_); }

  const char* name() const { return vfs_.zName; }
  void Arm() { armed_ = true; }
  void WaitUntilPaused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  struct File {
    sqlite3_file base;
    PausedFlush* owner;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags) {
    auto* self = static_cast<PausedFlush*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(out);
    f->owner = self;
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = self->base_->xOpen(self->base_, name, f->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
      f->base.pMethods = nullptr;
      return rc;
    }
    // The real file's methods, with Close and Sync passed through ours.
    if (!self->methods_.iVersion) {
      self->methods_ = *f->real()->pMethods;
      self->real_methods_ = f->real()->pMethods;
      self->methods_.xClose = [](sqlite3_file* file) {
        auto* me = reinterpret_cast<File*>(file);
        return me->real()->pMethods->xClose(me->real());
      };
      self->methods_.xSync = [](sqlite3_file* file, int flags) {
        auto* me = reinterpret_cast<File*>(file);
        PausedFlush* owner = me->owner;
        if (me->wal && owner->armed_.exchange(false)) {
          std::unique_lock lock(owner->mu_);
          owner->paused_ = true;
          owner->cv_.notify_all();
          owner->cv_.wait(lock, [&] { return owner->released_; });
        }
        return me->real()->pMethods->xSync(me->real(), flags);
      };
#define VIRA_FORWARD(member, ...)                                \
  self->methods_.member = [](sqlite3_file* file, auto... args) { \
    auto* me = reinterpret_cast<File*>(file);                    \
    return me->real()->pMethods->member(me->real(), args...);    \
  };
      VIRA_FORWARD(xRead)
      VIRA_FORWARD(xWrite)
      VIRA_FORWARD(xTruncate)
      VIRA_FORWARD(xFileSize)
      VIRA_FORWARD(xLock)
      VIRA_FORWARD(xUnlock)
      VIRA_FORWARD(xCheckReservedLock)
      VIRA_FORWARD(xFileControl)
      VIRA_FORWARD(xSectorSize)
      VIRA_FORWARD(xDeviceCharacteristics)
      VIRA_FORWARD(xShmMap)
      VIRA_FORWARD(xShmLock)
      VIRA_FORWARD(xShmBarrier)
      VIRA_FORWARD(xShmUnmap)
      VIRA_FORWARD(xFetch)
      VIRA_FORWARD(xUnfetch)
#undef VIRA_FORWARD
    }
    f->base.pMethods = &self->methods_;
    return SQLITE_OK;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  const sqlite3_io_methods* real_methods_ = nullptr;
  std::atomic<bool> armed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false, released_ = false;
};

// The window between a commit's log write (which the watch sees) and its
// visibility: a value read in that window must not be kept under the
// generation that the write started, or the commit, once visible, would go
// unnoticed for as long as the writer keeps its connection open.
TEST_F(ChangeGeneration, ACommitSeenBeforeItIsVisibleIsNotKept) {
  ASSERT_TRUE(db->Exec(kBg, "INSERT INTO t VALUES (1)"));
  PausedFlush shim;
  sqlite3* writer = nullptr;
  const std::string path = dir_ / "vira.db";
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, shim.name()), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), SQLITE_OK);
  auto read_value = [&] {
    auto rows = db->Query(kBg, "SELECT v FROM t");
    EXPECT_TRUE(rows && rows->Next().value_or(false));
    return rows ? (*rows)->Int64(0).value_or(-1) : -1;
  };
  db->ChangeGeneration();

  shim.Arm();
  std::thread commit(
      [&] { EXPECT_EQ(sqlite3_exec(writer, "UPDATE t SET v = 2", nullptr, nullptr, nullptr), SQLITE_OK); });
  shim.WaitUntilPaused();
  const uint64_t during = db->ChangeGeneration();  // takes the log write's event
  EXPECT_EQ(read_value(), 1) << "the commit is not visible before its flush";
  shim.Release();
  commit.join();

  // The writer stays connected: no further event comes.
  EXPECT_NE(db->ChangeGeneration(), during) << "what was read during the commit would be kept";
  EXPECT_EQ(read_value(), 2);
  sqlite3_close(writer);
}

// A database moved elsewhere and linked back: SQLite writes beside the
// link's target, and that is where changes must be watched.
TEST(ChangeGenerationLinked, WritesBehindALinkAreSeen) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere/vira.db", dir / "data/vira.db");
  auto opened = Open(kBg, dir / "data/vira.db");
  ASSERT_TRUE(opened) << opened.error().message();
  auto other = Open(kBg, dir / "data/vira.db");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*opened)->Exec(kBg, "CREATE TABLE t (v INTEGER)"));
  const uint64_t g = (*opened)->ChangeGeneration();
  ASSERT_TRUE((*other)->Exec(kBg, "INSERT INTO t VALUES (1)"));
  EXPECT_NE((*opened)->ChangeGeneration(), g);
}
#endif

}  // namespace
}  // namespace vira::database

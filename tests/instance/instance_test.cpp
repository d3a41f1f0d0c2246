#include "instance/instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "testing/self_process.h"
#include "testing/temp_dir.h"

namespace vira::instance {
namespace {

using testing::ModeOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

std::string PidLine(long pid) { return std::to_string(pid) + "\n"; }

void ExpectInUse(const Result<Lock>& lock, const std::string& path) {
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), ErrDataDirectoryInUse));
  EXPECT_EQ(lock.error().message(), "vira data directory is already in use: " + path);
}

TEST(Acquire, CreatesAPrivateLockFileHoldingTheProcessID) {
  for (mode_t mask : testing::kUmasks) {
    for (bool existed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask << " existed " << existed);
      TempDir dir;
      const std::string path = dir / "vira.lock";
      // A longer ID left by an earlier holder must not show through.
      if (existed) WriteFileText(path, "12345678901234567890\n");
      testing::ScopedUmask umask(mask);
      auto lock = Acquire(path);
      ASSERT_TRUE(lock) << lock.error().message();
      EXPECT_TRUE(lock->held());
      EXPECT_EQ(ReadFileText(path), PidLine(platform::ProcessID()));
      if (!existed && testing::kHostHasModes) {
        EXPECT_EQ(ModeOf(path), 0600);
      }
    }
  }
}

TEST(Acquire, ConflictsWithinOneProcessUntilClosed) {
  TempDir dir;
  const std::string path = dir / "vira.lock";
  auto first = Acquire(path);
  ASSERT_TRUE(first);
  ExpectInUse(Acquire(path), path);

  ASSERT_TRUE(first->Close());
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(first->Close());                                    // a second Close is harmless
  EXPECT_EQ(ReadFileText(path), PidLine(platform::ProcessID()));  // the file stays

  {
    auto second = Acquire(path);
    ASSERT_TRUE(second);
    Lock moved = std::move(*second);  // the lock travels with the object
    ExpectInUse(Acquire(path), path);
  }  // destruction releases it
  EXPECT_TRUE(Acquire(path));
  EXPECT_TRUE(Lock().Close());  // never acquired
}

TEST(Acquire, ReportsAnUnopenableLockFile) {
  TempDir dir;
  auto lock = Acquire(dir / "missing/vira.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(Is(lock.error(), ErrDataDirectoryInUse));
  EXPECT_EQ(lock.error().message(),
            "open instance lock: open " + dir.path() + "/missing/vira.lock: no such file or directory");
}

// A child process (this program again, running HolderChild.HoldsTheLock)
// takes the lock and holds it until told how to end. They talk through
// files in a directory the child learns from the environment: the child
// writes "acquired" and waits for "close" to appear.
constexpr char kHolderDirVariable[] = "VIRA_TEST_LOCK_HOLDER_DIR";

// Waits up to 30 s for path to hold something; its content, or "" after that.
std::string AwaitFileText(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (std::string text = ReadFileText(path); !text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

TEST(HolderChild, HoldsTheLock) {
  const char* dir = std::getenv(kHolderDirVariable);
  if (dir == nullptr || *dir == '\0')
    GTEST_SKIP() << "runs only as the child of Acquire.ExcludesAnotherProcessUntilItClosesOrDies";
  const std::string base = dir;
  auto lock = Acquire(base + "/vira.lock");
  WriteFileText(base + "/acquired", lock ? "y" : "n");
  if (AwaitFileText(base + "/close").empty()) std::_Exit(1);
  if (lock) (void)lock->Close();
  std::_Exit(0);
}

class Holder {
 public:
  explicit Holder(const std::string& dir) : dir_(dir) {
    testing::SetEnv(kHolderDirVariable, dir);
    child_ = std::make_unique<testing::SelfTestProcess>("HolderChild.HoldsTheLock");
    testing::SetEnv(kHolderDirVariable, "");
    acquired_ = AwaitFileText(dir + "/acquired") == "y";
  }
  ~Holder() { Kill(); }

  bool acquired() const { return acquired_; }
  long pid() const { return child_->pid(); }

  // Closes the lock in the child and waits for it to exit.
  void CloseAndExit() {
    WriteFileText(dir_ + "/close", "c");
    EXPECT_EQ(child_->Wait(), 0);
  }
  // Kills the child while it still holds the lock.
  void Kill() { child_->Kill(); }

 private:
  std::string dir_;
  std::unique_ptr<testing::SelfTestProcess> child_;
  bool acquired_ = false;
};

TEST(Acquire, ExcludesAnotherProcessUntilItClosesOrDies) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder closed");
    TempDir dir;
    const std::string path = dir / "vira.lock";
    Holder holder(dir.path());
    ASSERT_TRUE(holder.acquired());
    ExpectInUse(Acquire(path), path);
    // The refused start leaves the holder's ID in place.
    EXPECT_EQ(ReadFileText(path), PidLine(holder.pid()));

    if (killed) {
      holder.Kill();
    } else {
      holder.CloseAndExit();
    }
    auto lock = Acquire(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(ReadFileText(path), PidLine(platform::ProcessID()));
  }
}

}  // namespace
}  // namespace vira::instance

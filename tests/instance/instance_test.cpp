#include "instance/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "testing/temp_dir.h"

namespace vira::instance {
namespace {

using testing::ModeOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

std::string PidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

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
      EXPECT_EQ(ReadFileText(path), PidLine(::getpid()));
      if (!existed) {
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
  EXPECT_TRUE(first->Close());                         // a second Close is harmless
  EXPECT_EQ(ReadFileText(path), PidLine(::getpid()));  // the file stays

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

// A child process takes the lock and holds it until told how to end.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto lock = Acquire(path);
      char status = lock ? 'y' : 'n';
      (void)::write(ready[1], &status, 1);
      char command = 0;
      (void)::read(go[0], &command, 1);
      if (command == 'c' && lock) (void)lock->Close();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char status = 0;
    (void)::read(ready[0], &status, 1);
    ::close(ready[0]);
    acquired_ = status == 'y';
  }
  ~Holder() { Kill(); }

  bool acquired() const { return acquired_; }
  pid_t pid() const { return pid_; }

  // Closes the lock in the child and waits for it to exit.
  void CloseAndExit() { Finish('c'); }
  // Kills the child while it still holds the lock.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    Finish(0);
  }

 private:
  void Finish(char command) {
    if (pid_ <= 0) return;
    if (command) (void)::write(go_, &command, 1);
    ::close(go_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int go_ = -1;
  bool acquired_ = false;
};

TEST(Acquire, ExcludesAnotherProcessUntilItClosesOrDies) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder closed");
    TempDir dir;
    const std::string path = dir / "vira.lock";
    Holder holder(path);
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
    EXPECT_EQ(ReadFileText(path), PidLine(::getpid()));
  }
}

}  // namespace
}  // namespace vira::instance

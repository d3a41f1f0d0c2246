// Running git and other programs: what they print comes back apart, their
// arguments reach them untouched, and a cancelled run does not hang.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "platform/process.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace vira::platform {
namespace {

using vira::testing::HasErrorMessage;

// RunProcess on Windows is tested with programs of its own in the platform
// suite (process_windows_test.cpp).
constexpr char kPosixTools[] = "runs sh, pwd, head and sleep, which Windows does not have";

TEST(RunProcessTest, OutputsExitCodeAndArgumentsAsGiven) {
  if (vira::testing::kWindows) GTEST_SKIP() << kPosixTools;
  auto r = RunProcess(Context::Background(),
                      {"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$(id)", "; rm -rf x"},
                      "/tmp");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Stdout, "a b|$(id)|; rm -rf x|");
  EXPECT_EQ(r->Stderr, "oops\n");

  auto pwd = RunProcess(Context::Background(), {"pwd"}, "/usr");
  ASSERT_TRUE(pwd) << pwd.error().message();
  EXPECT_EQ(pwd->Stdout, "/usr\n");
}

TEST(RunProcessTest, FailuresAndLimits) {
  if (vira::testing::kWindows) GTEST_SKIP() << kPosixTools;
  EXPECT_THAT(RunProcess(Context::Background(), {"no-such-program-here"}, ""),
              HasErrorMessage("run no-such-program-here: start: No such file or directory"));
  EXPECT_THAT(RunProcess(Context::Background(), {"head", "-c", "5000", "/dev/zero"}, "", 4096),
              HasErrorMessage("head printed more than 4096 bytes"));

  ContextSource source(Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.Cancel();
  });
  auto slept = RunProcess(source.context(), {"sleep", "30"}, "");
  cancel.join();
  EXPECT_FALSE(slept);
}

}  // namespace
}  // namespace vira::platform

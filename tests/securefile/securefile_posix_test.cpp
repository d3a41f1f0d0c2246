// What only POSIX has: FIFOs, and directory modes that stop file creation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "refusals.h"
#include "securefile/securefile.h"
#include "testing/temp_dir.h"

namespace vira::securefile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SecureFile, RefusesAPipeAsTheTarget) {
  // WriteFile's message is left empty, so ExpectRefused skips it and runs only WritePrivateFile
  // and CheckPrivateFileWritable, each on a new FIFO.
  test::ExpectRefused({"target is a pipe", [](const TempDir& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, "@/pipe", "",
                       "@/pipe is not a regular file"});
}

TEST(SecureFile, FailedTemporaryCreationIsReportedWithItsCause) {
  // Root ignores the directory's mode bits, so both calls below would succeed and the test would
  // fail for no fault of theirs.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  fs::create_directory(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  // Mode 0500 still allows the parent to be inspected, so the failure comes at creating the file.
  // WriteFile would not do here, as it sets the parent back to 0700 first.
  auto written = WritePrivateFile(dir / "ro/f", "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("create temporary file: open " + dir.path() + "/ro/.f.tmp-"));
  auto checked = CheckPrivateFileWritable(dir / "ro/f");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("check secure file writability: open " + dir.path() +
                                                    "/ro/.f.write-check-"));
  ::chmod((dir / "ro").c_str(), 0700);
}

}  // namespace
}  // namespace vira::securefile

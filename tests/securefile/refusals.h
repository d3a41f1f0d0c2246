// The refusal cases of the secure file operations, and their check.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "securefile/securefile.h"
#include "testing/temp_dir.h"

namespace vira::securefile::test {

using testing::TempDir;

// One entry of the refusal table: how to prepare the directory, the path to
// pass (relative to it, or as is), and the message each operation returns.
struct Refusal {
  const char* name;
  std::function<void(const TempDir&)> prepare;
  std::string path;  // "@" stands for the temporary directory
  std::string write_file;
  std::string write_private;  // also CheckPrivateFileWritable's
};

inline void Nothing(const TempDir&) {}

// What the system says when a file is renamed onto a directory.
#ifdef _WIN32
inline constexpr const char* kRenameOntoADirectory = ": permission denied";
#else
inline constexpr const char* kRenameOntoADirectory = ": is a directory";
#endif

// Runs each operation the case names a message for on a freshly prepared
// directory: it must fail with exactly that message and leave the directory
// as it was.
inline void ExpectRefused(const Refusal& test) {
  SCOPED_TRACE(test.name);
  const struct {
    const char* op;
    std::function<Result<void>(const std::string&)> run;
    std::string want;
  } ops[] = {
      {"WriteFile", [](const std::string& p) { return WriteFile(p, "data"); }, test.write_file},
      {"WritePrivateFile", [](const std::string& p) { return WritePrivateFile(p, "data"); }, test.write_private},
      {"CheckPrivateFileWritable", [](const std::string& p) { return CheckPrivateFileWritable(p); },
       test.write_private},
  };
  for (const auto& op : ops) {
    if (op.want.empty()) continue;  // that operation accepts this case
    SCOPED_TRACE(op.op);
    TempDir dir;
    test.prepare(dir);
    const auto before = testing::ListDir(dir.path());
    auto result = op.run(dir.Expand(test.path));
    ASSERT_FALSE(result);
    const std::string want = dir.Expand(op.want);
    if (want.ends_with(": rename")) {
      // The temporary name is random; what matters is the context and the cleanup.
      EXPECT_TRUE(result.error().message().starts_with(want)) << result.error().message();
      EXPECT_TRUE(result.error().message().ends_with(kRenameOntoADirectory)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), want);
    }
    EXPECT_EQ(testing::ListDir(dir.path()), before);
    if (std::filesystem::exists(dir / "real")) {
      EXPECT_EQ(testing::ReadFileText(dir / "real"), "keep");
    }
  }
}

}  // namespace vira::securefile::test

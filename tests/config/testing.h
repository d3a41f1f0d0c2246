// The shared file helpers as the config tests use them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::config::testing {

// The config code reports paths with links resolved, so a test directory's
// own path is resolved too, and expected paths built on it compare equal.
class TempDir : public vira::testing::TempDir {
 public:
  TempDir() : vira::testing::TempDir(kCanonical) {}
};

// Writes content to path, making the missing directories above it first.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(vira::testing::WriteFileText(path, content)) << path;
}

// Writes content to real and makes link a symbolic link to it, the missing
// directories above both made first. Returns why the host could not make
// the link, for the test to skip with.
inline std::optional<std::string> WriteFileAndLink(const std::string& real, std::string_view content,
                                                   const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(real).parent_path());
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  EXPECT_TRUE(vira::testing::WriteFileText(real, content)) << real;
  return vira::testing::MakeSymlinkOrSkipReason(real, link);
}

using vira::testing::ModeOf;
using vira::testing::PathExists;
using vira::testing::ReadFileText;

}  // namespace vira::config::testing

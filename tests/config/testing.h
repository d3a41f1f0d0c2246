// The shared file helpers as the config tests use them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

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

using vira::testing::ModeOf;
using vira::testing::PathExists;
using vira::testing::ReadFileText;

}  // namespace vira::config::testing

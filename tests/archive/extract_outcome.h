// What the extraction tests expect of an archive, and the check of it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "archive/errors.h"
#include "archive/extract.h"
#include "base/context.h"
#include "testing/archives.h"
#include "testing/temp_dir.h"

namespace vira::archive::test {

using Tree = std::map<std::string, std::string>;
using vira::testing::TempDir;

inline constexpr ExtractLimits kLimits{
    .FileBytes = 1 << 20,
    .UnpackedBytes = 4 << 20,
    .Entries = 100,
    .CompressionRatioThresholdBytes = 8 << 20,
    .MaxCompressionRatio = 1000,
};

// What an extraction must come to: success with exactly `tree` in the
// destination, or the error kind with its resource or reason.
struct Outcome {
  enum Kind { kSuccess, kLimit, kArchive } kind;
  std::string what;  // LimitError resource or ArchiveError reason
  Tree tree;
};
inline Outcome Extracts(Tree tree) { return {Outcome::kSuccess, "", std::move(tree)}; }
inline Outcome Limit(std::string resource) { return {Outcome::kLimit, std::move(resource), {}}; }
inline Outcome Refused(std::string reason) { return {Outcome::kArchive, std::move(reason), {}}; }

// Extracts `archive` into a fresh destination inside its own directory and
// checks the outcome. Whatever happens, nothing may appear beside the
// destination: it is the only thing the caller has to remove.
inline void ExpectOutcome(const std::string& archive, const ExtractLimits& limits, const Outcome& want,
                          const TempDir& work) {
  const std::string dest = work / "dest";
  auto got = ExtractTarGzip(Context::Background(), archive, dest, limits);
  switch (want.kind) {
    case Outcome::kSuccess:
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(vira::testing::ReadTree(dest), want.tree);
      break;
    case Outcome::kLimit: {
      ASSERT_FALSE(got.has_value());
      const LimitError* limit = As<LimitError>(got.error());
      ASSERT_NE(limit, nullptr) << got.error().message();
      EXPECT_EQ(limit->Resource, want.what);
      EXPECT_EQ(got.error().message(), "release archive exceeds the configured " + want.what + " limit");
      break;
    }
    case Outcome::kArchive: {
      ASSERT_FALSE(got.has_value());
      const ArchiveError* archive_error = As<ArchiveError>(got.error());
      ASSERT_NE(archive_error, nullptr) << got.error().message();
      EXPECT_EQ(archive_error->Reason, want.what);
      EXPECT_EQ(got.error().message(), "invalid release archive: " + want.what);
      break;
    }
  }
  EXPECT_EQ(vira::testing::ListDir(work.path()), std::set<std::string>{"dest"});
}

}  // namespace vira::archive::test

/*
 * Tests that spoolPart copies one upload part from a reader into a new file and reports the exact
 * size and SHA-256 of what it wrote. Part sizes lie around kCopyBlockBytes, where an off-by-one in
 * the copy loop would show. Cancelled contexts, a passed deadline and failing readers check that
 * the caller gets the cause back and finds no file left. Each spool runs in its own temporary
 * directory, so the directory's contents afterwards show what the call did.
 */
#include "release/upload_spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/crypto.h"
#include "base/syserror.h"
#include "release/errors.h"
#include "testing/matchers.h"
#include "testing/multipart.h"
#include "testing/readers.h"
#include "testing/temp_dir.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;
using vira::testing::CancellingReader;
using vira::testing::ChunkedReader;
using vira::testing::FailingReader;
using vira::testing::HasErrorMessage;
using vira::testing::IsOk;
using vira::testing::ReadFileText;
using vira::testing::TempDir;

// The fixed seed gives the same bytes on each run, so a failing size can be repeated; each char
// takes the low eight bits of one draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(SpoolPartTest, HashAndSizeAreExact) {
  // Size 0 checks that an empty part still yields a file, with the hash of no bytes.
  for (size_t size :
       {size_t{0}, size_t{1}, kCopyBlockBytes - 1, kCopyBlockBytes, kCopyBlockBytes + 1, size_t{300000}}) {
    for (size_t chunk : {size_t{0}, size_t{4093}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes in chunks of " + std::to_string(chunk));
      TempDir dir;
      std::string content = RandomBytes(size, static_cast<uint32_t>(size + 1));
      ChunkedReader part(content, chunk);
      auto spooled = spoolPart(Context::Background(), part, dir / "artifact.tar.gz");
      ASSERT_THAT(spooled, IsOk());
      EXPECT_EQ(spooled->size, static_cast<int64_t>(size));
      EXPECT_EQ(spooled->sha256, Sha256Hex(content));
      EXPECT_EQ(ReadFileText(dir / "artifact.tar.gz"), content);
      if (vira::testing::kHostHasModes) {
        EXPECT_EQ(vira::testing::ModeOf(dir / "artifact.tar.gz"), 0600);
      }
    }
  }
}

TEST(SpoolPartTest, FailuresLeaveNothingBehind) {
  const Error broken = Error::Sentinel("connection reset");
  const Error limit = NewLimitError("request size");
  struct Case {
    const char* name;
    Error want;
    std::function<Result<SpooledPart>(const std::string& path)> spool;
  };
  const Case cases[] = {
      {"cancelled before the first block", ErrCanceled,
       [](const std::string& path) {
         ContextSource source(Context::Background());
         source.Cancel();
         StringReader part("data");
         return spoolPart(source.context(), part, path);
       }},
      {"cancelled after three blocks", ErrCanceled,
       [](const std::string& path) {
         ContextSource source(Context::Background());
         CancellingReader part(source, 3);
         return spoolPart(source.context(), part, path);
       }},
      {"deadline passed", ErrDeadlineExceeded,
       [](const std::string& path) {
         // A timeout of minus one second puts the deadline in the past before the first read.
         auto source = ContextSource::WithTimeout(Context::Background(), std::chrono::seconds(-1));
         StringReader part("data");
         return spoolPart(source.context(), part, path);
       }},
      {"body broken midway", broken,
       [&](const std::string& path) {
         // The reader hands over 100000 bytes before it fails, so the error arrives after data has
         // been delivered.
         FailingReader part(std::string(100000, 'b'), broken);
         return spoolPart(Context::Background(), part, path);
       }},
      {"request limit midway", limit,
       [&](const std::string& path) {
         FailingReader part(std::string(100000, 'b'), limit);
         return spoolPart(Context::Background(), part, path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto spooled = c.spool(dir / "artifact.tar.gz");
    ASSERT_FALSE(spooled);
    EXPECT_TRUE(spooled.error().SameAs(c.want)) << spooled.error().message();
    // An empty listing rules out a partial file under another name too.
    EXPECT_TRUE(vira::testing::ListDir(dir.path()).empty());
  }
}

// Cleanup after a failure must not reach a file that spoolPart did not create, so the old text has
// to survive the refusal.
TEST(SpoolPartTest, RefusesAnExistingFile) {
  TempDir dir;
  std::string path = dir / "artifact.tar.gz";
  { std::ofstream(path) << "someone else's"; }
  StringReader part("data");
  auto spooled = spoolPart(Context::Background(), part, path);
  ASSERT_THAT(spooled, HasErrorMessage("create release archive spool: open " + path + ": file exists"));
  // The errno stays readable beneath the added message text.
  EXPECT_TRUE(IsErrno(spooled.error(), EEXIST));
  EXPECT_EQ(ReadFileText(path), "someone else's");
}

}  // namespace
}  // namespace vira::release

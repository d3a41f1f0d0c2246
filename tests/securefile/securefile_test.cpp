/*
 * Runs the write, check and protect operations on real temporary directories and compares content,
 * mode, directory listing and error text afterwards. Behaviour shared by both writers is tested by
 * looping over kWriters, while refusals are table rows passed to ExpectRefused, which prepares a
 * new directory for each operation. Comparing the whole listing is what reveals a leftover
 * temporary file. Mode checks run only where kHostHasModes is set, so on other hosts content and
 * listing carry the tests. The race test reads through ReadAsVira, which turns a failed read into
 * text that matches neither writer's content.
 */
#include "securefile/securefile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fd.h"
#include "platform/platform.h"
#include "refusals.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::securefile {
namespace {

namespace fs = std::filesystem;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

using testing::kWindows;
using testing::SetModeOf;

using WriteOp = std::function<Result<void>(const std::string&, std::string_view)>;

struct Writer {
  const char* name;
  WriteOp write;
};

// The lambdas give both functions one signature. A writer added here must replace an existing
// file, leave it at 0600 and remove its temporary, since the looping tests expect all three.
const Writer kWriters[] = {
    {"WriteFile", [](const std::string& p, std::string_view d) { return WriteFile(p, d); }},
    {"WritePrivateFile", [](const std::string& p, std::string_view d) { return WritePrivateFile(p, d); }},
};

TEST(SecureFile, WritesWholeContentPrivatelyAndLeavesNoTemporary) {
  // The explicit length is needed because the data starts with a NUL, which would otherwise end
  // the string at once. Twelve is the eleven written bytes plus the literal's own terminating NUL,
  // so the content also ends in a zero byte.
  const std::string binary("\0\xff\r\n\x01secret", 12);
  // 196625 bytes, not a multiple of 65536, so a write that dropped a last partial block would show
  // as a mismatch.
  const std::string large(3 * 65536 + 17, 'x');
  for (const Writer& writer : kWriters) {
    // The same 0600 is expected under each mask, so the resulting mode must not depend on the
    // process umask.
    for (mode_t mask : testing::kUmasks) {
      for (const std::string* data : {&binary, &large}) {
        for (bool existed : {false, true}) {
          SCOPED_TRACE(::testing::Message() << writer.name << " umask " << std::oct << mask << " size " << std::dec
                                            << data->size() << " existed " << existed);
          TempDir dir;
          const std::string target = dir / "secret.env";
          if (existed) {
            // At 50 bytes this is longer than the 12-byte binary content, so overwriting in place
            // without truncating would leave a visible tail. The 0644 set next must not survive
            // the write either.
            WriteFileText(target, "an older and much longer content than the new one\n");
            SetModeOf(target, 0644);
          }
          // Set only after the directory and the old file exist, so the mask affects the writer
          // and not the preparation.
          testing::ScopedUmask umask(mask);
          ASSERT_TRUE(writer.write(target, *data)) << writer.write(target, *data).error().message();
          EXPECT_EQ(ReadFileText(target), *data);
          if (testing::kHostHasModes) {
            EXPECT_EQ(ModeOf(target), 0600);
          }
          EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"secret.env"});
        }
      }
    }
  }
}

TEST(SecureFile, EmptyDataLeavesAnEmptyFile) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    // With old content in place, a writer that treated empty data as nothing to do would leave
    // three bytes and fail the size check.
    WriteFileText(dir / "f", "old");
    ASSERT_TRUE(writer.write(dir / "f", ""));
    EXPECT_EQ(fs::file_size(dir / "f"), 0u);
    if (testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(dir / "f"), 0600);
    }
  }
}

TEST(WriteFile, CreatesMissingAncestorsPrivatelyAndRepairsTheParent) {
  for (mode_t mask : testing::kUmasks) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(WriteFile(dir / "a/b/c/manifest.json", "{}"));
    EXPECT_EQ(ReadFileText(dir / "a/b/c/manifest.json"), "{}");
    if (testing::kHostHasModes) {
      for (const char* created : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / created), 0700) << created;
    }

    // An existing parent that was opened up is made private again; its own
    // parent is left alone.
    SetModeOf(dir / "a/b/c", 0755);
    // The grandparent is opened up as well because at 0700 it would look the same whether or not
    // WriteFile had touched it.
    SetModeOf(dir / "a/b", 0755);
    ASSERT_TRUE(WriteFile(dir / "a/b/c/other.json", "[]"));
    EXPECT_EQ(ReadFileText(dir / "a/b/c/other.json"), "[]");
    if (testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700);
      EXPECT_EQ(ModeOf(dir / "a/b"), 0755);
    }
  }
}

TEST(WriteFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  WriteFileText(dir / "elsewhere", "untouched");
  if (auto reason = testing::MakeSymlinkOrSkipReason(dir / "elsewhere", dir / "target")) GTEST_SKIP() << *reason;
  ASSERT_TRUE(WriteFile(dir / "target", "new"));
  // The product's own lstat: MinGW's standard library sees no links.
  EXPECT_EQ(platform::Lstat(dir / "target").value_or(platform::FileType::kSymlink), platform::FileType::kRegular);
  // This alone would also pass if the write had gone through the link; the Lstat check and the
  // untouched file tell the two apart. A failed Lstat counts as kSymlink, so it fails the test
  // too.
  EXPECT_EQ(ReadFileText(dir / "target"), "new");
  EXPECT_EQ(ReadFileText(dir / "elsewhere"), "untouched");
}

using test::ExpectRefused;
using test::Nothing;
using test::Refusal;

// The two messages are WriteFile's and then the private operations'; an empty one skips the
// operation, so off Windows the volume row runs nothing. Paths are resolved as text before they
// are judged: "./x/../vira.env" is refused for "." although x does not exist, and
// "@/sub/../plain/f" is reported as @/plain. The message ending in ": rename" makes ExpectRefused
// compare only the start and end of the error, as the temporary name lies between them.
const Refusal kRefusals[] = {
    {"empty path", Nothing, "", "secure file path is required", "secure file path is required"},
    {"bare file name", Nothing, "vira.env", "refusing to change permissions on filesystem root .",
     "refusing to write a private file directly under filesystem root ."},
    {"dot-relative name", Nothing, "./x/../vira.env", "refusing to change permissions on filesystem root .",
     "refusing to write a private file directly under filesystem root ."},
    {"file in the root directory", Nothing, "/vira-test-never-written",
     "refusing to change permissions on filesystem root /",
     "refusing to write a private file directly under filesystem root /"},
    {"file in a volume's root directory", Nothing, kWindows ? "C:\\vira-test-never-written" : "",
     kWindows ? "refusing to change permissions on filesystem root C:/" : "",
     kWindows ? "refusing to write a private file directly under filesystem root C:/" : ""},
    {"parent is a file", [](const TempDir& d) { WriteFileText(d / "plain", ""); }, "@/plain/f",
     "create private directory: mkdir @/plain: not a directory", "private file parent @/plain is not a directory"},
    {"parent is missing", Nothing, "@/missing/deeper/f", "",  // WriteFile creates it
     "inspect private file directory: stat @/missing/deeper: no such file or directory"},
    {"target is a directory", [](const TempDir& d) { fs::create_directory(d / "sub"); }, "@/sub",
     "replace @/sub: rename", "@/sub is not a regular file"},
    {"target below a file", [](const TempDir& d) { WriteFileText(d / "plain", ""); }, "@/sub/../plain/f",
     "create private directory: mkdir @/plain: not a directory", "private file parent @/plain is not a directory"},
};

TEST(SecureFile, RefusesWithExactMessagesAndChangesNothing) {
  for (const Refusal& test : kRefusals) ExpectRefused(test);
}

// A link as the target is refused, whether or not it leads anywhere.
TEST(SecureFile, RefusesALinkAsTheTarget) {
  // Checked before the table runs because the ASSERT_FALSE in a prepare function returns from that
  // lambda only and would report a failure, not a skip.
  if (auto reason = testing::NoLinksReason()) GTEST_SKIP() << *reason;
  const Refusal links[] = {
      {"target is a link to a file",
       [](const TempDir& d) {
         // ExpectRefused looks for the name "real" and the content "keep" after each operation,
         // which shows that nothing was written through the link. Renaming either here would drop
         // or break that check.
         WriteFileText(d / "real", "keep");
         ASSERT_FALSE(testing::MakeSymlinkOrSkipReason(d / "real", d / "link"));
       },
       "@/link", "", "@/link must not be a symbolic link"},
      {"target is a dangling link",
       [](const TempDir& d) { ASSERT_FALSE(testing::MakeSymlinkOrSkipReason(d / "nowhere", d / "link")); }, "@/link",
       "", "@/link must not be a symbolic link"},
  };
  for (const Refusal& test : links) ExpectRefused(test);
}

TEST(CheckPrivateFileWritable, ProvesWritabilityWithoutChangingAnything) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing target" : "missing target");
    TempDir dir;
    if (existed) {
      WriteFileText(dir / ".env", "KEEP=1\n");
      // 0640 differs from the 0600 a real write leaves, so a check that rewrote the file with the
      // same content would still be noticed.
      SetModeOf(dir / ".env", 0640);
    }
    // For the missing target this listing is empty, so the check may leave behind neither its
    // probe file nor the target itself.
    const auto before = ListDir(dir.path());
    ASSERT_TRUE(CheckPrivateFileWritable(dir / ".env"));
    EXPECT_EQ(ListDir(dir.path()), before);
    if (existed) {
      EXPECT_EQ(ReadFileText(dir / ".env"), "KEEP=1\n");
      if (testing::kHostHasModes) {
        EXPECT_EQ(ModeOf(dir / ".env"), 0640);
      }
    }
  }
}

// Reads path whole as vira's own readers open it (platform::OpenRead), which
// on Windows lets a writer replace the file meanwhile: a C runtime stream
// would not, and every replacement would fail while it is open. A failure
// comes back as its message in angle brackets.
std::string ReadAsVira(const std::string& path) {
  auto fd = platform::OpenRead(path);
  if (!fd) return "<" + fd.error().message() + ">";
  // The reader works on the descriptor fd owns, so fd has to stay in scope until the loop returns.
  platform::FdReader reader(fd->get());
  std::string out;
  char buf[8192];
  // A zero-byte read marks the end. With full reads, 40000 bytes take five rounds, four of 8192
  // and one of 7232, which leaves time for a replacement to land in the middle of a read.
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) return "<" + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Two writers race on one target while a reader watches it: every read sees
// one writer's whole content, and no temporary name outlives the race.
TEST(SecureFile, ConcurrentWritersNeverExposeAPartialFile) {
  TempDir dir;
  const std::string target = dir / "shared.json";
  // The two contents differ in both letter and length, so a mixture, a truncated file or a
  // leftover tail equals neither.
  const std::string a(40000, 'a');
  const std::string b(20000, 'b');
  // Written before any thread starts, so the reader never finds the target missing.
  ASSERT_TRUE(WritePrivateFile(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> failed_writes{0}, torn_reads{0};
  std::mutex first_mu;
  std::string first_write_error, first_torn_read;
  // Called from all three threads, hence the lock. Later failures are only counted, and the main
  // thread reads the strings without locking because it has joined the others by then.
  auto keep_first = [&](std::string* first, const std::string& what) {
    std::lock_guard lock(first_mu);
    if (first->empty()) *first = what;
  };
  // Failures are counted and not asserted, so both writers go through all 100 rounds and the test
  // always reaches the joins; leaving with a joinable std::thread would terminate the program.
  auto write_many = [&](const std::string& data) {
    for (int i = 0; i < 100; ++i) {
      if (auto written = WritePrivateFile(target, data); !written) {
        ++failed_writes;
        keep_first(&first_write_error, written.error().message());
      }
    }
  };
  std::thread reader([&] {
    while (!done) {
      std::string seen = ReadAsVira(target);
      // An error text in angle brackets matches neither content, so a failed open or read counts
      // as torn.
      if (seen != a && seen != b) {
        ++torn_reads;
        keep_first(&first_torn_read, seen.substr(0, 200));
      }
    }
  });
  std::thread writer_a(write_many, a);
  std::thread writer_b(write_many, b);
  writer_a.join();
  writer_b.join();
  // Set after both writers have finished, so the reader watches the whole race, and before its own
  // join, which would otherwise never return.
  done = true;
  reader.join();
  EXPECT_EQ(failed_writes, 0) << first_write_error;
  EXPECT_EQ(torn_reads, 0) << first_torn_read;
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"shared.json"});
}

TEST(Protect, AcceptsFilesAndDirectoriesAndKeepsTheirModes) {
  TempDir dir;
  WriteFileText(dir / "f", "x");
  // A mode other than 0600, so Protect narrowing the file to its owner would show in the check
  // below.
  SetModeOf(dir / "f", 0640);
  ASSERT_TRUE(Protect(dir / "f"));
  ASSERT_TRUE(Protect(dir.path()));
  if (testing::kHostHasModes) {
    EXPECT_EQ(ModeOf(dir / "f"), 0640);
  }
}

}  // namespace
}  // namespace vira::securefile

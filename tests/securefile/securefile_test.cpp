#include "securefile/securefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "testing/temp_dir.h"

namespace vira::securefile {
namespace {

namespace fs = std::filesystem;
using testing::ListDir;
using testing::ModeOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

using WriteOp = std::function<Result<void>(const std::string&, std::string_view)>;

struct Writer {
  const char* name;
  WriteOp write;
};

const Writer kWriters[] = {
    {"WriteFile", [](const std::string& p, std::string_view d) { return WriteFile(p, d); }},
    {"WritePrivateFile", [](const std::string& p, std::string_view d) { return WritePrivateFile(p, d); }},
};

TEST(SecureFile, WritesWholeContentPrivatelyAndLeavesNoTemporary) {
  const std::string binary("\0\xff\r\n\x01secret", 12);
  const std::string large(3 * 65536 + 17, 'x');
  for (const Writer& writer : kWriters) {
    for (mode_t mask : testing::kUmasks) {
      for (const std::string* data : {&binary, &large}) {
        for (bool existed : {false, true}) {
          SCOPED_TRACE(::testing::Message() << writer.name << " umask " << std::oct << mask << " size " << std::dec
                                            << data->size() << " existed " << existed);
          TempDir dir;
          const std::string target = dir / "secret.env";
          if (existed) {
            WriteFileText(target, "an older and much longer content than the new one\n");
            ::chmod(target.c_str(), 0644);
          }
          testing::ScopedUmask umask(mask);
          ASSERT_TRUE(writer.write(target, *data)) << writer.write(target, *data).error().message();
          EXPECT_EQ(ReadFileText(target), *data);
          EXPECT_EQ(ModeOf(target), 0600);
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
    WriteFileText(dir / "f", "old");
    ASSERT_TRUE(writer.write(dir / "f", ""));
    EXPECT_EQ(fs::file_size(dir / "f"), 0u);
    EXPECT_EQ(ModeOf(dir / "f"), 0600);
  }
}

TEST(WriteFile, CreatesMissingAncestorsPrivatelyAndRepairsTheParent) {
  for (mode_t mask : testing::kUmasks) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    TempDir dir;
    testing::ScopedUmask umask(mask);
    ASSERT_TRUE(WriteFile(dir / "a/b/c/manifest.json", "{}"));
    EXPECT_EQ(ReadFileText(dir / "a/b/c/manifest.json"), "{}");
    for (const char* created : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / created), 0700) << created;

    // An existing parent that was opened up is made private again; its own
    // parent is left alone.
    ::chmod((dir / "a/b/c").c_str(), 0755);
    ::chmod((dir / "a/b").c_str(), 0755);
    ASSERT_TRUE(WriteFile(dir / "a/b/c/other.json", "[]"));
    EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700);
    EXPECT_EQ(ModeOf(dir / "a/b"), 0755);
  }
}

TEST(WriteFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  WriteFileText(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "target");
  ASSERT_TRUE(WriteFile(dir / "target", "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(ReadFileText(dir / "target"), "new");
  EXPECT_EQ(ReadFileText(dir / "elsewhere"), "untouched");
}

// One entry of the refusal table: how to prepare the directory, the path to
// pass (relative to it, or as is), and the message each operation returns.
struct Refusal {
  const char* name;
  std::function<void(const TempDir&)> prepare;
  std::string path;  // "@" stands for the temporary directory
  std::string write_file;
  std::string write_private;  // also CheckPrivateFileWritable's
};

void Nothing(const TempDir&) {}

const Refusal kRefusals[] = {
    {"empty path", Nothing, "", "secure file path is required", "secure file path is required"},
    {"bare file name", Nothing, "vira.env", "refusing to change permissions on filesystem root .",
     "refusing to write a private file directly under filesystem root ."},
    {"dot-relative name", Nothing, "./x/../vira.env", "refusing to change permissions on filesystem root .",
     "refusing to write a private file directly under filesystem root ."},
    {"file in the root directory", Nothing, "/vira-test-never-written",
     "refusing to change permissions on filesystem root /",
     "refusing to write a private file directly under filesystem root /"},
    {"parent is a file", [](const TempDir& d) { WriteFileText(d / "plain", ""); }, "@/plain/f",
     "create private directory: mkdir @/plain: not a directory", "private file parent @/plain is not a directory"},
    {"parent is missing", Nothing, "@/missing/deeper/f", "",  // WriteFile creates it
     "inspect private file directory: stat @/missing/deeper: no such file or directory"},
    {"target is a link to a file",
     [](const TempDir& d) {
       WriteFileText(d / "real", "keep");
       fs::create_symlink(d / "real", d / "link");
     },
     "@/link", "", "@/link must not be a symbolic link"},
    {"target is a dangling link", [](const TempDir& d) { fs::create_symlink(d / "nowhere", d / "link"); }, "@/link", "",
     "@/link must not be a symbolic link"},
    {"target is a directory", [](const TempDir& d) { fs::create_directory(d / "sub"); }, "@/sub",
     "replace @/sub: rename", "@/sub is not a regular file"},
    {"target is a pipe", [](const TempDir& d) { ::mkfifo((d / "pipe").c_str(), 0600); }, "@/pipe", "",
     "@/pipe is not a regular file"},
    {"target below a file", [](const TempDir& d) { WriteFileText(d / "plain", ""); }, "@/sub/../plain/f",
     "create private directory: mkdir @/plain: not a directory", "private file parent @/plain is not a directory"},
};

TEST(SecureFile, RefusesWithExactMessagesAndChangesNothing) {
  for (const Refusal& test : kRefusals) {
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
      const auto before = ListDir(dir.path());
      auto result = op.run(dir.Expand(test.path));
      ASSERT_FALSE(result);
      const std::string want = dir.Expand(op.want);
      if (want.ends_with(": rename")) {
        // The temporary name is random; what matters is the context and the cleanup.
        EXPECT_TRUE(result.error().message().starts_with(want)) << result.error().message();
        EXPECT_TRUE(result.error().message().ends_with(": is a directory")) << result.error().message();
      } else {
        EXPECT_EQ(result.error().message(), want);
      }
      EXPECT_EQ(ListDir(dir.path()), before);
      if (fs::exists(dir / "real")) {
        EXPECT_EQ(ReadFileText(dir / "real"), "keep");
      }
    }
  }
}

TEST(SecureFile, FailedTemporaryCreationIsReportedWithItsCause) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  fs::create_directory(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0500);
  auto written = WritePrivateFile(dir / "ro/f", "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("create temporary file: open " + dir.path() + "/ro/.f.tmp-"));
  auto checked = CheckPrivateFileWritable(dir / "ro/f");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("check secure file writability: open " + dir.path() +
                                                    "/ro/.f.write-check-"));
  ::chmod((dir / "ro").c_str(), 0700);
}

TEST(CheckPrivateFileWritable, ProvesWritabilityWithoutChangingAnything) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing target" : "missing target");
    TempDir dir;
    if (existed) {
      WriteFileText(dir / ".env", "KEEP=1\n");
      ::chmod((dir / ".env").c_str(), 0640);
    }
    const auto before = ListDir(dir.path());
    ASSERT_TRUE(CheckPrivateFileWritable(dir / ".env"));
    EXPECT_EQ(ListDir(dir.path()), before);
    if (existed) {
      EXPECT_EQ(ReadFileText(dir / ".env"), "KEEP=1\n");
      EXPECT_EQ(ModeOf(dir / ".env"), 0640);
    }
  }
}

// Two writers race on one target while a reader watches it: every read sees
// one writer's whole content, and no temporary name outlives the race.
TEST(SecureFile, ConcurrentWritersNeverExposeAPartialFile) {
  TempDir dir;
  const std::string target = dir / "shared.json";
  const std::string a(40000, 'a');
  const std::string b(20000, 'b');
  ASSERT_TRUE(WritePrivateFile(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto write_many = [&](const std::string& data) {
    for (int i = 0; i < 100; ++i)
      if (!WritePrivateFile(target, data)) ++failures;
  };
  std::thread reader([&] {
    while (!done) {
      std::string seen = ReadFileText(target);
      if (seen != a && seen != b) ++failures;
    }
  });
  std::thread writer_a(write_many, a);
  std::thread writer_b(write_many, b);
  writer_a.join();
  writer_b.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"shared.json"});
}

TEST(Protect, AcceptsFilesAndDirectoriesAndKeepsTheirModes) {
  TempDir dir;
  WriteFileText(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0640);
  ASSERT_TRUE(Protect(dir / "f"));
  ASSERT_TRUE(Protect(dir.path()));
  EXPECT_EQ(ModeOf(dir / "f"), 0640);
}

}  // namespace
}  // namespace vira::securefile

// What needs POSIX's tools: archives written by GNU tar from a real tree,
// special files included, and Python's tarfile as the model of the
// in-process writer that Windows' runs use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "base/syserror.h"
#include "extract_outcome.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "testing/archives.h"
#include "testing/tar_recipes.h"
#include "testing/temp_dir.h"

namespace vira::archive {
namespace {

using test::Extracts;
using test::kLimits;
using test::Refused;
using test::Tree;
using vira::testing::ReadTree;
using vira::testing::RunCommand;
using vira::testing::TempDir;

// Each row builds the same small tree, may add one special file to it, packs it with the system's
// tar and hands the archive to ExpectOutcome.
TEST(ExtractTarGzipTest, ArchivesFromGNUTar) {
  struct Case {
    std::string name;
    std::vector<std::string> tar_options;
    std::string extra;                   // what to add to the source tree: "", "symlink", "hardlink", "fifo"
    std::optional<std::string> refused;  // reason, or success with the source tree
  };
  // The directory path alone is 7 + 80 + 1 + 80 = 168 characters, more than the 100 bytes of a tar
  // name field, so a plain name field cannot hold it in any of the formats.
  const std::string deep = "deeply/" + std::string(80, 'n') + "/" + std::string(80, 'm');
  // With -b1 a record is one 512-byte block, so nothing follows the two zero blocks that end the
  // archive. The default record is 20 blocks, or 10240 bytes, and its zero padding is refused as
  // trailing data. The two global header rows differ in the header's name: an absolute name is
  // refused as a path, a relative one by its type, so the path is judged before the type.
  const std::vector<Case> cases = {
      {"gnu format", {"--format=gnu", "-b1"}, "", std::nullopt},
      {"posix format", {"--format=posix", "-b1"}, "", std::nullopt},
      {"ustar format", {"--format=ustar", "-b1"}, "", std::nullopt},
      {"default blocking pads the record", {"--format=gnu"}, "", "contains trailing data after the tar end marker"},
      {"global header",
       {"--format=posix", "-b1", "--pax-option=globexthdr.name=global,comment=hello"},
       "",
       "contains links or unsupported entry types"},
      {"global header under its default absolute name",
       {"--format=posix", "-b1", "--pax-option=comment=hello"},
       "",
       "contains an absolute or unsafe path"},
      {"symbolic link", {"-b1"}, "symlink", "contains links or unsupported entry types"},
      {"hard link", {"-b1"}, "hardlink", "contains links or unsupported entry types"},
      {"fifo", {"-b1"}, "fifo", "contains links or unsupported entry types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src;
    std::filesystem::create_directories(src / deep);
    vira::testing::WriteFileText(src / "index.html", "<p>home</p>");
    vira::testing::WriteFileText(src / "empty", "");
    vira::testing::WriteFileText(src / (deep + "/page one.html"), "deep page");
    // The expected tree is read before the special file is added. Rows that add one expect a
    // refusal and never compare it.
    const Tree source = ReadTree(src.path());
    if (c.extra == "symlink") std::filesystem::create_symlink("index.html", src / "link");
    // Both names lie inside the packed tree, so tar stores the second one it meets as a link to
    // the first.
    if (c.extra == "hardlink") std::filesystem::create_hard_link(src / "index.html", src / "link");
    if (c.extra == "fifo") {
      ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
    }

    TempDir archives;
    const std::string archive = archives / "release.tar.gz";
    std::vector<std::string> argv = {"tar", "-czf", archive, "-C", src.path()};
    // The format options go in right after the program name, ahead of -czf, whose next argument
    // has to stay the archive path.
    argv.insert(argv.begin() + 1, c.tar_options.begin(), c.tar_options.end());
    // Packing "." makes tar write names that begin with "./", together with an entry for the top
    // directory itself.
    argv.push_back(".");
    ASSERT_EQ(RunCommand(argv), 0);

    // ExpectOutcome demands that the directory holds nothing but "dest" afterwards, so the archive
    // lives in another one and each row gets a fresh one.
    TempDir work;
    test::ExpectOutcome(archive, kLimits, c.refused ? Refused(*c.refused) : Extracts(source), work);
  }
}

// A host that cannot make one more file (out of descriptors here; out of
// space or inodes alike) is the host's failure, not an invalid archive.
TEST(ExtractTarGzipTest, HostFaultIsNotTheArchivesFault) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own while it checks calls";
#endif
  TempDir dir;
  const std::string archive = dir / "release.tar.gz";
  vira::testing::MakeArchive(archive, R"({"entries":[{"name":"a/b","data":"1"}]})");
  // The archive is opened while descriptors are still free, since the loop below takes all that
  // are left.
  auto opened = platform::OpenRead(archive);
  ASSERT_TRUE(opened);
  platform::FdReader reader(opened->get());
  std::vector<int> held;
  // Duplicates standard input until dup fails at the process's limit. Were descriptor 0 closed,
  // dup would fail at once and the assertion on an empty list would stop the test.
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  // One left for the destination directory, which extraction opens first.
  ASSERT_FALSE(held.empty());
  ::close(held.back());
  // The number just closed leaves the list, as extraction may be given it again and the cleanup
  // loop must close only what this test still owns.
  held.pop_back();
  auto got = ExtractTarGzip(Context::Background(), &reader, dir / "dest", kLimits);
  // The descriptors are released before the assertions, because a failing ASSERT returns at once
  // and would leave later tests without any.
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(As<ArchiveError>(got.error()), nullptr) << got.error().message();
  EXPECT_TRUE(IsHostFault(got.error())) << got.error().message();
}

// Windows' runs write their archives in-process (tar_recipes.h); every
// feature of the recipe language must come out byte for byte as tarfile
// and gzip write it, or those runs would test other archives.
TEST(TarRecipesTest, WriteWhatPythonWrites) {
  // At 150 characters the name exceeds the 100-byte name field, so the gnu and pax recipes have to
  // use their long-name forms.
  const std::string long_name(150, 'p');
  // Sizes and endings are picked to reach the writer's edges. For example, 1500 zeros do not fill
  // whole 512-byte blocks and must be padded to 1536.
  const std::vector<std::string> recipes = {
      R"({"entries":[{"name":"./","type":"dir"},{"name":"site/index.html","data":"<h1>hi</h1>"},{"name":"e"},
          {"name":"z","zeros":1500},{"name":"d","type":"dir"}]})",
      R"({"format":"gnu","entries":[{"name":")" + long_name + R"(","data":"g"},
          {"name":"l","type":"symlink","link":")" +
          long_name + R"("}]})",
      R"({"format":"pax","entries":[{"name":")" + long_name + R"(","data":"p"},
          {"name":"a","data":"x","pax":{"path":"a\u0000b","GNU.sparse.size":"9"}},
          {"name":"./","pax":{"size":"9223372036854775807"}}]})",
      R"({"format":"ustar","entries":[{"name":")" + std::string(90, 'd') + "/" + std::string(90, 'f') +
          R"(","data":"u"}]})",
      R"({"global":{"comment":"hello"},"entries":[{"name":"a","data":"1"}]})",
      R"({"entries":[{"name":"h","type":"hardlink","link":"a"},{"name":"f","type":"fifo"},{"name":"c","type":"char"},
          {"name":"b","type":"block"},{"name":"k","type":"contiguous","data":"x"},{"name":"s","type":"sparse","data":"x"}]})",
      R"({"entries":[{"repeat":["d/",300],"name":"","type":"dir"},{"repeat":["x",256],"name":"","data":"1"}]})",
      R"({"entries":[{"name":"a","data":"1"}],"end":"record"})",
      R"({"entries":[{"name":"a","data":"1"}],"end":"none"})",
      R"({"entries":[{"name":"a","data":"1"}],"end":"one-zero"})",
      R"({"entries":[{"name":"a","data":"1"}],"end":"zero-then-data"})",
      R"({"entries":[{"name":"a","data":"1"}],"cut":300,"corrupt":3})",
      R"({"entries":[{"name":"a","data":"1"}],"gzip":"bad-crc"})",
      R"({"entries":[{"name":"a","data":"1"}],"gzip":"bad-length"})",
      R"({"entries":[{"name":"a","data":"1"}],"gzip":"second-member"})",
      R"({"entries":[{"name":"a","data":"1"}],"gzip":"garbage"})",
      R"({"entries":[{"name":"a","zeros":3000}],"gzip":"truncated"})",
      R"({"raw":"1f8b0900000000000003"})",
      R"({"entries":[{"name":"a","data":"1","chain":["K",2,600]},{"name":"b","chain":["x",1,700]}]})",
  };
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> by_python;
  for (size_t i = 0; i < recipes.size(); ++i)
    by_python.emplace_back(dir / (std::to_string(i) + ".py.tar.gz"), recipes[i]);
  vira::testing::MakeArchives(by_python);
  for (size_t i = 0; i < recipes.size(); ++i) {
    SCOPED_TRACE(recipes[i]);
    const std::string mine = dir / (std::to_string(i) + ".tar.gz");
    vira::testing::WriteRecipeArchive(mine, recipes[i]);
    // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print two binary archives when they
    // differ; the trace names the recipe instead.
    EXPECT_TRUE(vira::testing::ReadFileText(mine) == vira::testing::ReadFileText(by_python[i].first));
  }
}

}  // namespace
}  // namespace vira::archive

/*
 * Runs ExtractTarGzip over archives written from small JSON recipes and compares the result, a
 * tree of files or a named refusal, with what each case expects. The main table writes all its
 * archives first and then extracts them, each into a directory of its own, through ExpectOutcome.
 * Tests with their own setup cover what a tree cannot show: the moment a ratio bomb is stopped,
 * peak memory, permission modes, argument errors and cancellation. The last tests call Validate,
 * safeArchivePath, containedPath and the error constructors directly. Reasons and messages are
 * compared as exact text, so a change of wording in the extractor has to be made here as well.
 */
#include "archive/extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "base/context.h"
#include "base/io.h"
#include "extract_outcome.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "testing/archives.h"
#include "testing/memory.h"
#include "testing/temp_dir.h"

namespace vira::archive {
namespace {

using test::Extracts;
using test::kLimits;
using test::Limit;
using test::Outcome;
using test::Refused;
using test::Tree;
using vira::testing::MakeArchive;
using vira::testing::MakeArchives;
using vira::testing::ReadTree;
using vira::testing::TempDir;

using testing::kWindows;

// What a name comes to on POSIX and on Windows, where paths are shorter and
// some names are devices.
Outcome PosixOrWindows(Outcome posix, Outcome windows) { return kWindows ? windows : posix; }

// One row is one archive and the outcome it must have. To add a case, write a recipe and an
// outcome; limits are needed only where the case is about them.
TEST(ExtractTarGzipTest, ArchivesFromPythonTarfile) {
  struct Case {
    std::string name;
    std::string recipe;  // "@" stands for the directory that holds the destination
    Outcome want;
    // Left out, this means kLimits. The default initializer is what lets most rows end after their
    // outcome.
    std::optional<ExtractLimits> limits = std::nullopt;
  };
  // Three is just enough for "a/b/c": the two parents made on the way and the file. One level
  // more, "a/b/c/d", makes four and is refused. Entries that are skipped, such as "./", use up the
  // count too.
  ExtractLimits three_entries = kLimits;
  three_entries.Entries = 3;
  // Both byte limits are 1000, so the rows can tell them apart: one file of 1001 bytes breaks the
  // single file limit, while 600 and 401 each pass it and break only the sum.
  ExtractLimits thousand_bytes = kLimits;
  thousand_bytes.FileBytes = 1000;
  thousand_bytes.UnpackedBytes = 1000;
  // With a permitted ratio of 1, nearly anything compressible is too dense, so the threshold
  // decides: 100 zeros pass without a ratio test and 101 are refused.
  ExtractLimits ratio_above_100 = kLimits;
  ratio_above_100.CompressionRatioThresholdBytes = 100;
  ratio_above_100.MaxCompressionRatio = 1;
  // Longer than a tar name field, and still within Windows' short paths
  // (MAX_PATH) below the temporary directory.
  const std::string gnu_long_name(kWindows ? 150 : 200, 'g');

  // In the expected trees "<dir>" marks a directory, and parents that the archive never lists must
  // appear as well. Where a recipe needs a name built in C++, the raw string is closed, the name
  // is spliced in and the string is opened again. A wrong gzip checksum or length shares its
  // reason with trailing data: the gzip trailer comes after all the data, so the reader meets it
  // only beyond the tar end marker.
  const std::vector<Case> cases = {
      // Plain archives and their ends.
      {"files and directories",
       R"({"entries":[{"name":"./","type":"dir"},{"name":"./site/","type":"dir"},
           {"name":"./site/index.html","data":"<h1>hi</h1>"},{"name":"./site/empty.txt"},
           {"name":"./deep/er/page.html","data":"p"}]})",
       Extracts({{"site", "<dir>"},
                 {"site/index.html", "<h1>hi</h1>"},
                 {"site/empty.txt", ""},
                 {"deep", "<dir>"},
                 {"deep/er", "<dir>"},
                 {"deep/er/page.html", "p"}})},
      {"pax and ustar forms with long names",
       R"({"format":"pax","entries":[{"name":")" + std::string(150, 'p') + R"(","data":"long"},
           {"name":"x/)" +
           std::string(120, 'u') + R"(","data":"u"}]})",
       Extracts({{std::string(150, 'p'), "long"}, {"x", "<dir>"}, {"x/" + std::string(120, 'u'), "u"}})},
      {"ustar prefix field",
       R"({"format":"ustar","entries":[{"name":")" + std::string(90, 'd') + "/" + std::string(90, 'f') +
           R"(","data":"prefixed"}]})",
       Extracts({{std::string(90, 'd'), "<dir>"}, {std::string(90, 'd') + "/" + std::string(90, 'f'), "prefixed"}})},
      {"gnu long name", R"({"format":"gnu","entries":[{"name":")" + gnu_long_name + R"(","data":"g"}]})",
       Extracts({{gnu_long_name, "g"}})},
      {"empty tar", R"({"entries":[]})", Extracts({})},
      {"no end marker at all", R"({"entries":[{"name":"a","data":"1"}],"end":"none"})", Extracts({{"a", "1"}})},
      {"single zero block", R"({"entries":[{"name":"a","data":"1"}],"end":"one-zero"})", Extracts({{"a", "1"}})},
      {"second gzip member ignored", R"({"entries":[{"name":"a","data":"1"}],"gzip":"second-member"})",
       Extracts({{"a", "1"}})},
      {"bytes after the gzip member ignored", R"({"entries":[{"name":"a","data":"1"}],"gzip":"garbage"})",
       Extracts({{"a", "1"}})},
      {"entry named dot of any type skipped",
       R"({"entries":[{"name":".","type":"symlink","link":"/etc"},{"name":"a","data":"1"}]})", Extracts({{"a", "1"}})},
      {"file then directory entry of its parent",
       R"({"entries":[{"name":"a/b","data":"1"},{"name":"a/","type":"dir"}]})",
       Extracts({{"a", "<dir>"}, {"a/b", "1"}})},

      // Broken streams.
      {"zero bytes", R"({"raw":""})", Refused("cannot read gzip stream")},
      {"not gzip", R"({"raw":"504b0304"})", Refused("cannot read gzip stream")},
      {"gzip with another method", R"({"raw":"1f8b0900000000000003"})", Refused("cannot read gzip stream")},
      {"record padding after the end marker", R"({"entries":[{"name":"a","data":"1"}],"end":"record"})",
       Refused("contains trailing data after the tar end marker")},
      {"bad gzip checksum", R"({"entries":[{"name":"a","data":"1"}],"gzip":"bad-crc"})",
       Refused("contains trailing data after the tar end marker")},
      {"bad gzip length", R"({"entries":[{"name":"a","data":"1"}],"gzip":"bad-length"})",
       Refused("contains trailing data after the tar end marker")},
      {"zero block then data", R"({"entries":[{"name":"a","data":"1"}],"end":"zero-then-data"})",
       Refused("cannot read tar stream")},
      {"header checksum broken", R"({"entries":[{"name":"a","data":"1"}],"corrupt":3})",
       Refused("cannot read tar stream")},
      {"header cut short", R"({"entries":[{"name":"a","data":"1"}],"cut":300})", Refused("cannot read tar stream")},
      {"skipped entry declaring the largest size",
       R"({"format":"pax","entries":[{"name":"./","pax":{"size":"9223372036854775807"}},{"name":"a","data":"1"}]})",
       Limit("single file size")},
      {"file data cut short", R"({"entries":[{"name":"a","random":3000}],"cut":2000})",
       Refused("cannot read archive file data")},
      {"compressed stream cut short", R"({"entries":[{"name":"a","random":100000}],"gzip":"truncated"})",
       Refused("cannot read archive file data")},

      // Paths.
      {"absolute path", R"({"entries":[{"name":"@/evil","data":"x"}]})",
       Refused("contains an absolute or unsafe path")},
      {"parent segment", R"({"entries":[{"name":"../evil","data":"x"}]})", Refused("contains a parent path segment")},
      {"parent segment inside", R"({"entries":[{"name":"a/../../evil","data":"x"}]})",
       Refused("contains a parent path segment")},
      {"backslash", R"({"entries":[{"name":"..\\evil","data":"x"}]})", Refused("contains an absolute or unsafe path")},
      {"colon", R"({"entries":[{"name":"C:evil","data":"x"}]})", Refused("contains an absolute or unsafe path")},
      {"empty name", R"({"entries":[{"name":"","data":"x"}]})", Refused("contains an empty or invalid path")},
      {"NUL in a PAX path", R"({"format":"pax","entries":[{"name":"a","data":"x","pax":{"path":"a\u0000b"}}]})",
       Refused("contains an empty or invalid path")},
      {"PAX path escaping", R"({"format":"pax","entries":[{"name":"a","data":"x","pax":{"path":"../evil"}}]})",
       Refused("contains a parent path segment")},
      {"duplicate after cleaning", R"({"entries":[{"name":"./a","data":"1"},{"name":"a","data":"2"}]})",
       Refused("contains duplicate paths")},
      {"duplicate with odd slashes",
       R"({"entries":[{"name":"site//index.html","data":"1"},{"name":"site/./index.html","data":"2"}]})",
       Refused("contains duplicate paths")},
      {"directory twice", R"({"entries":[{"name":"d/","type":"dir"},{"name":"./d","type":"dir"}]})",
       Refused("contains duplicate paths")},
      {"file under a file", R"({"entries":[{"name":"a","data":"1"},{"name":"a/b","data":"2"}]})",
       Refused("cannot create archive parent directory")},
      {"directory over a file", R"({"entries":[{"name":"a/b","data":"1"},{"name":"a/b/c/","type":"dir"}]})",
       Refused("cannot create archive directory")},

      // Entry types.
      {"symbolic link", R"({"entries":[{"name":"l","type":"symlink","link":"/etc/passwd"}]})",
       Refused("contains links or unsupported entry types")},
      {"hard link", R"({"entries":[{"name":"a","data":"1"},{"name":"l","type":"hardlink","link":"a"}]})",
       Refused("contains links or unsupported entry types")},
      {"fifo", R"({"entries":[{"name":"f","type":"fifo"}]})", Refused("contains links or unsupported entry types")},
      {"character device", R"({"entries":[{"name":"c","type":"char"}]})",
       Refused("contains links or unsupported entry types")},
      {"block device", R"({"entries":[{"name":"b","type":"block"}]})",
       Refused("contains links or unsupported entry types")},
      {"contiguous file", R"({"entries":[{"name":"c","type":"contiguous","data":"x"}]})",
       Refused("contains links or unsupported entry types")},
      {"GNU sparse file", R"({"entries":[{"name":"s","type":"sparse","data":"x"}]})",
       Refused("contains links or unsupported entry types")},
      {"PAX sparse file", R"({"format":"pax","entries":[{"name":"s","data":"x","pax":{"GNU.sparse.size":"9"}}]})",
       Refused("contains links or unsupported entry types")},
      {"PAX global header", R"({"global":{"comment":"hello"},"entries":[{"name":"a","data":"1"}]})",
       Refused("contains links or unsupported entry types")},

      // Limits.
      {"three entries with a skipped one",
       R"({"entries":[{"name":"./","type":"dir"},{"name":"a","data":"1"},{"name":"b","data":"2"}]})",
       Extracts({{"a", "1"}, {"b", "2"}}), three_entries},
      {"four entries", R"({"entries":[{"name":"./","type":"dir"},{"name":"a"},{"name":"b"},{"name":"c"}]})",
       Limit("archive entry count"), three_entries},
      {"file of exactly the limit", R"({"entries":[{"name":"a","zeros":1000}]})",
       Extracts({{"a", std::string(1000, '\0')}}), thousand_bytes},
      {"file one byte over", R"({"entries":[{"name":"a","zeros":1001}]})", Limit("single file size"), thousand_bytes},
      {"files adding up to the limit", R"({"entries":[{"name":"a","zeros":600},{"name":"b","zeros":400}]})",
       Extracts({{"a", std::string(600, '\0')}, {"b", std::string(400, '\0')}}), thousand_bytes},
      {"files adding up to one byte over", R"({"entries":[{"name":"a","zeros":600},{"name":"b","zeros":401}]})",
       Limit("unpacked size"), thousand_bytes},
      {"any ratio up to the threshold", R"({"entries":[{"name":"a","zeros":100}]})",
       Extracts({{"a", std::string(100, '\0')}}), ratio_above_100},
      {"ratio tested above the threshold", R"({"entries":[{"name":"a","zeros":101}]})", Limit("compression ratio"),
       ratio_above_100},

      // Extended headers are headers, and their data is inflated too: a chain
      // of them is refused, and each counts as an entry and by its bytes.
      {"chain of GNU long link names", R"({"entries":[{"name":"a","data":"1","chain":["K",2,600]}]})",
       Refused("cannot read tar stream")},
      {"chain of PAX headers", R"({"entries":[{"name":"a","data":"1","chain":["x",2,600]}]})",
       Refused("cannot read tar stream")},
      {"one of each extended header", R"({"entries":[{"name":"a","data":"1","chain":["K",1,600]}]})",
       Extracts({{"a", "1"}})},
      {"extended headers count as entries",
       R"({"entries":[{"name":"a","data":"1","chain":["K",1,600]},{"name":"b"},{"name":"c"}]})",
       Limit("archive entry count"), three_entries},
      {"extended header bytes count as unpacked bytes", R"({"entries":[{"name":"a","zeros":600,"chain":["x",1,600]}]})",
       Limit("unpacked size"), thousand_bytes},
      {"extended header bytes count toward the ratio", R"({"entries":[{"name":"a","data":"1","chain":["K",1,4000]}]})",
       Limit("compression ratio"), ratio_above_100},

      // A skipped entry's data is inflated to be passed over: it answers to
      // the byte limits as a file does.
      {"skipped file larger than a file may be", R"({"entries":[{"name":"./","zeros":1001}]})",
       Limit("single file size"), thousand_bytes},
      {"skipped data adding up past the unpacked size",
       R"({"entries":[{"name":".","zeros":600},{"name":"b","zeros":401}]})", Limit("unpacked size"), thousand_bytes},
      {"skipped data in the compression ratio", R"({"entries":[{"name":"./","zeros":101}]})",
       Limit("compression ratio"), ratio_above_100},

      // Directories made only as parents count as entries.
      {"three entries counting implicit parents", R"({"entries":[{"name":"a/b/c","data":"1"}]})",
       Extracts({{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c", "1"}}), three_entries},
      {"explicit parents count once", R"({"entries":[{"name":"a/","type":"dir"},{"name":"a/b/","type":"dir"},
           {"name":"a/b/c","data":"1"}]})",
       Extracts({{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/c", "1"}}), three_entries},
      {"four entries counting implicit parents", R"({"entries":[{"name":"a/b/c/d","data":"1"}]})",
       Limit("archive entry count"), three_entries},
      // Deeper than the entry limit is longer than a Windows path may be.
      {"one deep directory entry", R"({"entries":[{"repeat":["d/",200],"name":"","type":"dir"}]})",
       PosixOrWindows(Limit("archive entry count"), Refused("cannot create archive directory"))},

      // Names this host cannot create are refused before any directory of
      // them is made, however deep they are.
      {"directory name longer than a path may be", R"({"entries":[{"repeat":["a/",40000],"name":"","type":"dir"}]})",
       Refused("cannot create archive directory")},
      {"file under a path longer than a path may be", R"({"entries":[{"repeat":["a/",40000],"name":"f"}]})",
       Refused("cannot create archive parent directory")},
      {"directory element longer than a name may be", R"({"entries":[{"repeat":["x",256],"name":"/","type":"dir"}]})",
       Refused("cannot create archive directory")},
      {"file element longer than a name may be", R"({"entries":[{"repeat":["x",256],"name":"","data":"1"}]})",
       Refused("cannot create archive file")},
      {"directory where a file is to go", R"({"entries":[{"name":"a/b/c","data":"1"},{"name":"a/b","data":"2"}]})",
       Refused("cannot create archive file")},

      // Names Windows would read as a device or as another name: written
      // there, the data would go to the device or to a file the archive does
      // not name. They are ordinary names on POSIX.
      {"device name", R"({"entries":[{"name":"nul","data":"x"}]})",
       PosixOrWindows(Extracts({{"nul", "x"}}), Refused("contains an absolute or unsafe path"))},
      {"device name with an extension", R"({"entries":[{"name":"site/CON.html","data":"x"}]})",
       PosixOrWindows(Extracts({{"site", "<dir>"}, {"site/CON.html", "x"}}),
                      Refused("contains an absolute or unsafe path"))},
      {"device name as a directory", R"({"entries":[{"name":"aux/index.html","data":"x"}]})",
       PosixOrWindows(Extracts({{"aux", "<dir>"}, {"aux/index.html", "x"}}),
                      Refused("contains an absolute or unsafe path"))},
      {"device name in a directory entry", R"({"entries":[{"name":"com1/","type":"dir"}]})",
       PosixOrWindows(Extracts({{"com1", "<dir>"}}), Refused("contains an absolute or unsafe path"))},
      {"trailing dot", R"({"entries":[{"name":"index.html.","data":"x"}]})",
       PosixOrWindows(Extracts({{"index.html.", "x"}}), Refused("contains an absolute or unsafe path"))},
      {"trailing space beside the plain name", R"({"entries":[{"name":"a","data":"1"},{"name":"a ","data":"2"}]})",
       PosixOrWindows(Extracts({{"a", "1"}, {"a ", "2"}}), Refused("contains an absolute or unsafe path"))},
      {"names that only begin like devices",
       R"({"entries":[{"name":"console.html","data":"1"},{"name":"nul-page/com10","data":"2"},
           {"name":"auxiliary.lpt1","data":"3"}]})",
       Extracts({{"console.html", "1"}, {"nul-page", "<dir>"}, {"nul-page/com10", "2"}, {"auxiliary.lpt1", "3"}})},
  };
  // The archives are kept out of the extraction directories, because ExpectOutcome fails on
  // anything found beside "dest".
  TempDir archives;
  // Held by pointer, so that a growing vector moves only pointers while each TempDir object stays
  // where it was made.
  std::vector<std::unique_ptr<TempDir>> works;
  std::vector<std::pair<std::string, std::string>> recipes;
  for (size_t i = 0; i < cases.size(); ++i) {
    works.push_back(std::make_unique<TempDir>());
    // Expand puts this row's own directory in place of "@". The absolute path "@/evil" therefore
    // points right beside "dest", where ExpectOutcome would notice a file that was written there.
    recipes.emplace_back(archives / (std::to_string(i) + ".tar.gz"), works[i]->Expand(cases[i].recipe));
  }
  // Every archive is written by this one call before the first extraction, so index i must mean
  // the same row in cases, works and recipes.
  MakeArchives(recipes);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The row's directory is passed in as well, since the check covers what lies around the
    // destination and not just the error.
    test::ExpectOutcome(recipes[i].first, cases[i].limits.value_or(kLimits), cases[i].want, *works[i]);
  }
}

// A ratio bomb: a small file, then a large file of zeros that compresses a
// thousandfold. It is refused on its declared size, before a byte of it is
// written.
TEST(ExtractTarGzipTest, RatioBombRefusedBeforeWriting) {
  TempDir archives;
  TempDir work;
  const std::string archive = archives / "bomb.tar.gz";
  // Random bytes hardly compress, so the first file has a ratio near 1, and its 2000 bytes stay
  // below the threshold of 4096 set below. It must pass, which leaves the second file as the one
  // to be refused.
  MakeArchive(archive, R"({"entries":[{"name":"small","random":2000},{"name":"bomb","zeros":4000000}]})");
  ExtractLimits limits = kLimits;
  // The default limits would stop the second file for its size: 4000000 bytes is more than the 1
  // MiB allowed for a file. Raising both byte limits to 8 MiB leaves the ratio as the only limit
  // this archive can break.
  limits.FileBytes = 8 << 20;
  limits.UnpackedBytes = 8 << 20;
  limits.CompressionRatioThresholdBytes = 4096;
  // The two files declare 4002000 bytes. At about a thousand to one the zeros take some 4000
  // compressed bytes and the random file about 2000, which gives a ratio in the hundreds against
  // the 10 allowed.
  limits.MaxCompressionRatio = 10;
  auto got = ExtractTarGzip(Context::Background(), archive, work / "dest", limits);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(As<LimitError>(got.error()), nullptr) << got.error().message();
  EXPECT_EQ(As<LimitError>(got.error())->Resource, "compression ratio");
  // The first file stays, because a failed extraction leaves the destination for its caller to
  // remove. The second must not exist even as an empty file, which shows that the refusal came
  // before it was created.
  EXPECT_EQ(vira::testing::ListDir(work / "dest"), std::set<std::string>{"small"});
}

// One name of tens of thousands of short elements: refused at once when the
// host cannot take it, made level by level when it can, and either way in
// memory that grows with its length, not with length times depth.
TEST(ExtractTarGzipTest, DeepNamesCostMemoryOfTheirLength) {
  if (!vira::testing::kMemoryMeasurable) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  if (!vira::testing::kPeakResidentResettable) GTEST_SKIP() << vira::testing::kNoPeakResetReason;
  TempDir archives;
  const std::string too_long = archives / "too-long.tar.gz", deep = archives / "deep.tar.gz";
  // The first name is 120000 characters, far above the 4096 bytes Linux allows for a path. The
  // second is 1900 times two plus one, or 3801, which leaves room under that limit for the
  // temporary directory in front of it.
  MakeArchives({{too_long, R"({"entries":[{"repeat":["a/",60000],"name":"","type":"dir"}]})"},
                {deep, R"({"entries":[{"repeat":["d/",1900],"name":"f","data":"x"}]})"}});
  ExtractLimits limits = kLimits;
  // The accepted archive makes 1900 directories and one file, 1901 entries, which the default
  // limit of 100 would refuse. The other name has more levels than even this limit, but the test
  // asks only that it is refused and not for which reason.
  limits.Entries = 20000;
  for (const auto& [archive, refused] : {std::pair{too_long, true}, std::pair{deep, false}}) {
    SCOPED_TRACE(archive);
    TempDir work;
    Result<void> got;
    // The result is declared outside the lambda, so that only the extraction is measured and its
    // outcome can still be checked afterwards.
    long long growth = vira::testing::PeakResidentGrowth(
        [&] { got = ExtractTarGzip(Context::Background(), archive, work / "dest", limits); });
    EXPECT_EQ(got.has_value(), !refused) << (got ? "" : got.error().message());
    // A negative growth means that there was no measurement. Without this check it would pass the
    // upper bound below and the test would prove nothing.
    ASSERT_GE(growth, 0) << "peak resident size not available";
    // Keeping every prefix of the 60000-level name as its own string would take 60000 strings of
    // about 60000 bytes on average, some 3.6 GB. The bound of 8 MiB is far below that and far
    // above the length of either name.
    EXPECT_LT(growth, 8ll << 20);
  }
}

TEST(ExtractTarGzipTest, ModesWhateverTheUmask) {
  if (!vira::testing::kHostHasModes)
    GTEST_SKIP() << "Windows has no permission modes; what is extracted takes the access list of the directory it "
                    "lands in";
  TempDir archives;
  const std::string archive = archives / "release.tar.gz";
  // The archive lists "d" itself but never "p" or "p/q", so directories from an entry and
  // directories made as parents are both checked for their mode.
  MakeArchive(archive, R"({"entries":[{"name":"d/","type":"dir"},{"name":"p/q/f","data":"x"}]})");
  for (mode_t mask : vira::testing::kUmasks) {
    SCOPED_TRACE(mask);
    TempDir work;
    // The temporary directory is created before the mask changes, so a strict mask cannot affect
    // it. The mask is an object of the loop body, and each round therefore starts without the one
    // before.
    vira::testing::ScopedUmask umask(mask);
    ASSERT_TRUE(ExtractTarGzip(Context::Background(), archive, work / "dest", kLimits).has_value());
    // A umask can only take bits away from the mode given at creation: under 077, a directory
    // asked for as 0755 would come out as 0700. The exact modes expected here therefore cannot be
    // left to the creating call alone. The destination itself is for its owner only, whereas what
    // lies inside is readable by others.
    EXPECT_EQ(vira::testing::ModeOf(work / "dest"), 0700);
    EXPECT_EQ(vira::testing::ModeOf(work / "dest/d"), 0755);
    EXPECT_EQ(vira::testing::ModeOf(work / "dest/p"), 0755);
    EXPECT_EQ(vira::testing::ModeOf(work / "dest/p/q"), 0755);
    EXPECT_EQ(vira::testing::ModeOf(work / "dest/p/q/f"), 0644);
  }
}

TEST(ExtractTarGzipTest, ArgumentErrors) {
  TempDir work;
  std::filesystem::create_directory(work / "exists");
  // An empty stream is no gzip stream, so if extraction read its input before checking the
  // destination, these rows would get a stream error in place of the expected message.
  StringReader empty("");
  struct Case {
    std::string name;
    Reader* input;
    std::string dest;
    ExtractLimits limits;
    std::string message;
  };
  ExtractLimits no_entries = kLimits;
  no_entries.Entries = 0;
  // The first row is wrong in three ways, with bad limits, no reader and a relative destination,
  // and expects the message about limits; this fixes which check comes first. The last two rows
  // show that the destination must be new and its parent must already be there.
  const std::vector<Case> cases = {
      {"bad limits first", nullptr, "relative", no_entries, "entries must be positive"},
      {"no reader", nullptr, work / "dest", kLimits, "archive reader is required"},
      {"relative destination", &empty, "dest", kLimits, "archive destination must be absolute"},
      {"existing destination", &empty, work / "exists", kLimits,
       "create release staging directory: mkdir " + work / "exists" + ": file exists"},
      {"missing parent", &empty, work / "no/dest", kLimits,
       "create release staging directory: mkdir " + work / "no/dest" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ExtractTarGzip(Context::Background(), c.input, c.dest, c.limits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // No failed call may leave anything behind. In particular, "no" must not have been created for
  // the row whose parent is missing.
  EXPECT_EQ(vira::testing::ListDir(work.path()), std::set<std::string>{"exists"});
}

TEST(ExtractLimitsTest, Validate) {
  struct Case {
    // A pointer to member lets each row name the one limit to spoil. The others keep their valid
    // values from kLimits, so the message can only be about that limit.
    int64_t ExtractLimits::*field;
    int64_t value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&ExtractLimits::FileBytes, 0, "fileBytes must be positive"},
      {&ExtractLimits::UnpackedBytes, -1, "unpackedBytes must be positive"},
      {&ExtractLimits::Entries, 0, "entries must be positive"},
      {&ExtractLimits::CompressionRatioThresholdBytes, 0, "compressionRatioThresholdBytes must be positive"},
      {&ExtractLimits::MaxCompressionRatio, 0, "maxCompressionRatio must be at least 1"},
  };
  // The unchanged limits must be valid first, or the failures below would not show that the
  // changed field is their cause.
  EXPECT_TRUE(kLimits.Validate().has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExtractLimits limits = kLimits;
    limits.*c.field = c.value;
    auto got = limits.Validate();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Several bad limits: the first in order is named.
  ExtractLimits all_bad{};
  EXPECT_EQ(all_bad.Validate().error().message(), "fileBytes must be positive");
}

// Cancels its context once the extraction has read `after` compressed bytes.
class CancellingReader final : public Reader {
 public:
  // The source and the context source are held by reference, so both must outlive this reader.
  CancellingReader(Reader& source, ContextSource& cancel, size_t after)
      : source_(source), cancel_(cancel), after_(after) {}
  Result<size_t> Read(std::span<char> buf) override {
    VIRA_TRY(size_t n, source_.Read(buf));
    read_ += n;
    // The test comes after the read, so the bytes that reach the mark are still returned as a
    // normal read. The extractor must learn of the cancellation from its context and not from a
    // read error. Later reads are past the mark too and call Cancel again.
    if (read_ >= after_) cancel_.Cancel();
    return n;
  }

 private:
  Reader& source_;
  ContextSource& cancel_;
  size_t after_;
  size_t read_ = 0;
};

TEST(ExtractTarGzipTest, CancelledDuringLargeFile) {
  TempDir archives;
  TempDir work;
  const std::string archive = archives / "large.tar.gz";
  // Random data hardly compresses, so compressed and unpacked positions stay close together, and
  // 200000 compressed bytes are about a quarter of the file.
  MakeArchive(archive, R"({"entries":[{"name":"large","random":800000}]})");
  auto fd = platform::OpenRead(archive);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  platform::FdReader file(fd->get());
  ContextSource source(Context::Background());
  // The mark lies well inside the file. The final check allows up to 400000 bytes on disk, which
  // leaves room for data already read ahead, yet a copy that ignored the cancellation would write
  // all 800000 and fail it.
  CancellingReader input(file, source, 200000);

  // The context given here belongs to the same source that the reader cancels; with another
  // context the cancellation would go unseen.
  auto got = ExtractTarGzip(source.context(), &input, work / "dest", kLimits);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
  // The copy stopped within a block or two of the cancellation.
  EXPECT_LT(std::filesystem::file_size(vira::testing::FsPath(work / "dest/large")), 400000u);
}

TEST(ExtractTarGzipTest, CancelledBeforeTheFirstHeader) {
  TempDir archives;
  TempDir work;
  const std::string archive = archives / "release.tar.gz";
  MakeArchive(archive, R"({"entries":[{"name":"a","data":"1"}]})");
  ContextSource source(Context::Background());
  // Cancelled before the call, so the extractor has to look at the context before it handles the
  // first entry and not only while copying data.
  source.Cancel();
  auto got = ExtractTarGzip(source.context(), archive, work / "dest", kLimits);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  // The archive is valid and holds one file, so an empty destination shows that the extraction
  // stopped before that entry.
  EXPECT_TRUE(vira::testing::ListDir(work / "dest").empty());
}

TEST(SafeArchivePathTest, Rules) {
  struct Case {
    std::string name;
    std::string want;    // cleaned path when reason is empty
    std::string reason;  // ArchiveError reason
  };
  // Success with an empty path is a result of its own: ".", "./" and ".//./" all name the root,
  // which is different from the empty name that is refused. A parent segment is refused and not
  // resolved, so "a/../b" fails although it would stay inside, while "a..b/..c" passes because
  // only a whole segment of two dots counts. The name with a NUL is built with its length, as a
  // plain literal would end at the NUL.
  std::vector<Case> cases = {
      {"site/index.html", "site/index.html", ""},
      {"./site/index.html", "site/index.html", ""},
      {"site//index.html", "site/index.html", ""},
      {"site/./index.html", "site/index.html", ""},
      {"dir/", "dir", ""},
      {"a..b/..c", "a..b/..c", ""},
      {".", "", ""},
      {"./", "", ""},
      {".//./", "", ""},
      {"", "", "contains an empty or invalid path"},
      {std::string("a\0b", 3), "", "contains an empty or invalid path"},
      {"/etc/passwd", "", "contains an absolute or unsafe path"},
      {"/", "", "contains an absolute or unsafe path"},
      {"a\\b", "", "contains an absolute or unsafe path"},
      {"C:x", "", "contains an absolute or unsafe path"},
      {"a/../b", "", "contains a parent path segment"},
      {"../a", "", "contains a parent path segment"},
      {"a/..", "", "contains a parent path segment"},
      {"a/../", "", "contains a parent path segment"},
  };
  // Names Windows reads as devices or as other names, in any case, with an
  // extension or spaces before it, at any depth; and names that only come
  // close. Ordinary names on POSIX.
  const std::string windows_unsafe = kWindows ? "contains an absolute or unsafe path" : "";
  // Each row carries both the cleaned path and the reason, since the host decides which is used:
  // on POSIX the reason is empty and the path is compared, on Windows the path is ignored. The
  // part before the first dot decides whether a name is a device, so "prn.tar.gz" is refused and
  // "x.nul" is not. The rows with an empty reason must pass on both hosts.
  const std::vector<Case> windows_cases = {
      {"nul", "nul", windows_unsafe},
      {"NUL.txt", "NUL.txt", windows_unsafe},
      {"site/Con", "site/Con", windows_unsafe},
      {"./aux/x", "aux/x", windows_unsafe},
      {"prn.tar.gz", "prn.tar.gz", windows_unsafe},
      {"com1", "com1", windows_unsafe},
      {"LPT9.log", "LPT9.log", windows_unsafe},
      {"com\xc2\xb9", "com\xc2\xb9", windows_unsafe},
      {"conout$", "conout$", windows_unsafe},
      {"nul .txt", "nul .txt", windows_unsafe},
      {"page.", "page.", windows_unsafe},
      {"dir./x", "dir./x", windows_unsafe},
      {"...", "...", windows_unsafe},
      {"name ", "name ", windows_unsafe},
      {"what?", "what?", windows_unsafe},
      {"a*b", "a*b", windows_unsafe},
      {"<x>", "<x>", windows_unsafe},
      {"pipe|d", "pipe|d", windows_unsafe},
      {"say\"hi\"", "say\"hi\"", windows_unsafe},
      {"tab\there", "tab\there", windows_unsafe},
      {"nulls", "nulls", ""},
      {"console", "console", ""},
      {"com10", "com10", ""},
      {"lpt", "lpt", ""},
      {"x.nul", "x.nul", ""},
      {".aux", ".aux", ""},
      {"a.b", "a.b", ""},
      {" lead", " lead", ""},
  };
  // The rows join the common ones so that one loop checks them all by the same rules.
  cases.insert(cases.end(), windows_cases.begin(), windows_cases.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safeArchivePath(c.name);
    // The reason and not the path selects the branch, because an empty path is also a valid
    // result.
    if (c.reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      ASSERT_NE(As<ArchiveError>(got.error()), nullptr);
      EXPECT_EQ(As<ArchiveError>(got.error())->Reason, c.reason);
    }
  }
}

TEST(ContainedPathTest, Rules) {
  struct Case {
    std::string root;
    std::string rel;
    std::string want;  // empty: escapes
  };
  // Here, unlike in safeArchivePath, parent segments are resolved and only the final place counts.
  // "../root/a" leaves "rel/root" and comes back, so it is accepted; "a/../../x/../y" ends at
  // "/data/releases/y" and is refused. "../x2/file" gives "/data/releases/x2/file", which begins
  // with the text of the root "/data/releases/x" but lies outside it, so a comparison of plain
  // prefixes is not enough.
  std::vector<Case> cases = {
      {"/data/releases/x", "site/index.html", "/data/releases/x/site/index.html"},
      {"/data/releases/x/", "a//b/./c", "/data/releases/x/a/b/c"},
      {"/data/releases/x", ".", "/data/releases/x"},
      {"/data/releases/x", "a/../b", "/data/releases/x/b"},
      {"/", "etc", "/etc"},
      {"/data/releases/x", "..", ""},
      {"/data/releases/x", "../x2/file", ""},
      {"/data/releases/x", "a/../../x/../y", ""},
      {"rel/root", "../root/a", "rel/root/a"},
      {"rel/root", "../../a", ""},
  };
  // Results use forward slashes even when the root came with backslashes. Going up from "C:/"
  // stays at "C:/", since a volume's root has no parent, and therefore does not count as an
  // escape.
  if (kWindows) {
    // Volumes and their roots, either separator.
    cases.insert(cases.end(), {
                                  {"C:/data/x", "site/a", "C:/data/x/site/a"},
                                  {"C:\\data\\x", "a", "C:/data/x/a"},
                                  {"C:/", "etc", "C:/etc"},
                                  {"//server/share/x", "a/../b", "//server/share/x/b"},
                                  {"C:/data/x", "../x2", ""},
                                  {"C:/", "..", "C:/"},
                              });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.rel);
    auto got = containedPath(c.root, c.rel);
    // No accepted row yields an empty path, because the root itself is always part of the result,
    // so an empty expectation can stand for a refusal.
    if (!c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      ASSERT_NE(As<ArchiveError>(got.error()), nullptr);
      EXPECT_EQ(got.error().message(), "invalid release archive: escapes the release root");
    }
  }
}

TEST(ArchiveErrorTest, Messages) {
  // Without a reason the message ends after its general part, with no colon left hanging. A limit
  // error instead carries its resource in the middle of the sentence.
  EXPECT_EQ(NewArchiveError("").message(), "invalid release archive");
  EXPECT_EQ(NewLimitError("request size").message(), "release archive exceeds the configured request size limit");
}

}  // namespace
}  // namespace vira::archive

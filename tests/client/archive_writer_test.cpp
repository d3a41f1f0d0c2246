// The release archive a deploy writes: the same tree gives the same bytes,
// the service's own extraction takes it at its default limits, and what the
// service refuses never gets written.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/gzip_reader.h"
#include "archive/tree_archive.h"
#include "base/context.h"
#include "base/io.h"
#include "client/assets.h"
#include "client/deploy.h"
#include "config/vira.h"
#include "testing/archives.h"
#include "testing/file_identity.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using Tree = std::map<std::string, std::string>;  // path -> content, "<dir>" for a directory
using vira::testing::FsPath;
using vira::testing::ReadTree;
using vira::testing::TempDir;
using vira::testing::Utf8Name;

// At 125 bytes the last path component alone exceeds the 100-byte name field of a tar header, so
// an entry with this name needs an extended header.
const std::string kLongName = std::string(120, 'n') + ".html";

// Parent directories are created on demand, so a tree need not list them. The content "<dir>" is
// reserved for directories. ASSERT_TRUE returns from this helper only, so after a failed write the
// calling test carries on.
void MakeTree(const std::string& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    std::filesystem::path p = FsPath(root + "/" + path);
    if (content == "<dir>") {
      std::filesystem::create_directories(p);
    } else {
      std::filesystem::create_directories(p.parent_path());
      ASSERT_TRUE(vira::testing::WriteFileText(Utf8Name(p), content));
    }
  }
}

// Lists and then archives root in memory. It returns a value, so it uses EXPECT where ASSERT would
// not compile. A failed listing gives an empty string and a failed write whatever had been written
// by then, with the failure recorded in both cases.
std::string ArchiveOf(const std::string& root) {
  auto entries = archive::ListTree(root);
  EXPECT_TRUE(entries) << entries.error().message();
  if (!entries) return "";
  StringWriter out;
  auto written = archive::WriteTreeTarGzip(Context::Background(), root, *entries, out);
  EXPECT_TRUE(written) << written.error().message();
  return out.str();
}

// Unpacks in memory what ArchiveOf returns, so that a test can look at the raw tar blocks. On an
// error the test is marked failed and the bytes read so far are returned.
std::string Gunzip(const std::string& gz) {
  StringReader source(gz);
  auto reader = archive::GzipReader::Open(source);
  EXPECT_TRUE(reader);
  if (!reader) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*reader)->Read(buf);
    EXPECT_TRUE(n);
    // A read of zero bytes is the end of the stream. An error must end the loop too, since *n may
    // not be read then.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The values are matched to the fields of ExtractLimits by position, so their order here has to
// follow that struct.
archive::ExtractLimits ServiceLimits() {
  const config::VIRA c{};
  return {c.FileBytes, c.UnpackedBytes, c.Entries, c.CompressionRatioThresholdBytes, c.MaxCompressionRatio};
}

// Tar content fills whole 512-byte blocks, so sizes round up: 0 stays 0, 1 becomes 512, 512 stays
// 512 and 700 becomes 1024.
int64_t Padded(int64_t n) { return (n + 511) / 512 * 512; }

// Each tree is written twice, archived from both copies and compared byte for byte. The first
// archive is then unpacked to check the tar layout, and extracted to check that the tree comes
// back.
TEST(ArchiveWriterTest, SameTreeSameBytesAcceptedByExtraction) {
  const struct {
    const char* name;
    Tree tree;
  } cases[] = {
      {"files and directories",
       {{"index.html", "<h1>home</h1>"}, {"posts/a.html", "a"}, {"posts/b/c.html", std::string(700, 'c')}}},
      {"empty file and empty directory", {{"empty.txt", ""}, {"drafts", "<dir>"}}},
      {"name longer than the ustar field", {{"deep/" + kLongName, "long"}}},
      {"names that sort around the slash", {{"a.txt", "1"}, {"a/b.txt", "2"}, {"a-b.txt", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir one, two, dest_parent;
    MakeTree(one.path(), c.tree);
    MakeTree(two.path(), c.tree);
    // Another modification time and mode on the second copy: neither may show.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(FsPath(two.path()))) {
      vira::testing::SetModifiedTime(Utf8Name(entry.path()), std::chrono::system_clock::now() - std::chrono::hours(50));
      if (entry.is_regular_file()) vira::testing::SetModeOf(Utf8Name(entry.path()), 0600);
    }
    std::string first = ArchiveOf(one.path());
    // Two failed listings would compare equal as empty strings, but ArchiveOf has already failed
    // the test by then.
    EXPECT_EQ(first, ArchiveOf(two.path()));

    // The tar ends exactly at the two zero blocks of the end marker.
    auto entries = archive::ListTree(one.path());
    ASSERT_TRUE(entries);
    // The order is that of whole path strings, not directory by directory: '-', '.' and '/' follow
    // each other in ASCII, so "a-b.txt" comes before "a.txt" and that before "a/b.txt".
    EXPECT_TRUE(
        std::is_sorted(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.Path < b.Path; }));
    // Starts with the two 512-byte zero blocks of the end marker. The exact comparison below also
    // rules out padding to a larger record size.
    int64_t want = 1024;
    for (const archive::TreeEntry& e : *entries) {
      // One header block plus the padded content: the 700-byte file adds 512 + 1024 = 1536 bytes,
      // an empty one just its 512-byte header.
      want += 512 + Padded(e.Size);
      // A directory's name is stored with a trailing slash, which counts towards the 100 bytes.
      // "deep/" and the long name make 130 bytes, so that one-block file takes 1024 + 512 + 512 =
      // 2048 bytes.
      if (e.Path.size() + (e.Directory ? 1 : 0) > 100) want += 1024;  // the PAX header and its record
    }
    std::string tar = Gunzip(first);
    EXPECT_EQ(static_cast<int64_t>(tar.size()), want);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
    // Stable header fields: mode, owner 0/0, mtime 0, no owner names.
    const std::string header = tar.substr(0, 512);
    // Owner and group id, eight bytes each. The length is passed because the text holds NULs, and
    // the literal is in two pieces because "\0" directly followed by more zeros would be read as
    // one longer octal escape.
    EXPECT_EQ(header.substr(108, 16), std::string("0000000\0"
                                                  "0000000\0",
                                                  16));
    // The modification time: eleven octal digits and a NUL.
    EXPECT_EQ(header.substr(136, 12), std::string("00000000000\0", 12));
    // The user and group name fields, 32 bytes each, side by side.
    EXPECT_EQ(header.substr(265, 64), std::string(64, '\0'));

    std::string archive_path = dest_parent / "site.tar.gz";
    ASSERT_TRUE(vira::testing::WriteFileText(archive_path, first));
    auto extracted = archive::ExtractTarGzip(Context::Background(), archive_path, dest_parent / "out", ServiceLimits());
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(ReadTree(dest_parent / "out"), ReadTree(one.path()));
  }
}

// A FIFO at path, or why the host cannot make one.
std::optional<std::string> MakeFifoOrSkipReason(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return "Windows has no FIFOs among its files (its named pipes live apart, below \\\\.\\pipe)";
#else
  // A failure here throws instead of returning a reason, so that it cannot pass for a host without
  // FIFOs.
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path + " failed");
  return std::nullopt;
#endif
}

// The odd entry lies inside "posts", not at the top, so the listing has to descend to find it. The
// dangling link must give the same message as the one with a target, so the refusal cannot depend
// on what a link points to.
TEST(ArchiveWriterTest, ListingRefusesWhatIsNotAFileOrDirectory) {
  const struct {
    const char* name;
    std::function<std::optional<std::string>(const std::string& path)> make;  // why the host cannot
    const char* reason;
  } cases[] = {
      {"symbolic link", [](const std::string& p) { return vira::testing::MakeSymlinkOrSkipReason("index.html", p); },
       "symbolic link not allowed"},
      {"dangling symbolic link",
       [](const std::string& p) { return vira::testing::MakeSymlinkOrSkipReason("/nowhere", p); },
       "symbolic link not allowed"},
      {"FIFO", MakeFifoOrSkipReason, "not a regular file or directory"},
  };
  std::string skipped;  // the cases this host cannot set up, and why
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    MakeTree(root.path(), {{"index.html", "x"}, {"posts", "<dir>"}});
    // An empty optional means the entry was made. Otherwise the reason is kept and the loop goes
    // on, so one unsupported kind does not hide the others.
    if (auto reason = c.make(root / "posts/odd")) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + *reason;
      continue;
    }
    auto entries = archive::ListTree(root.path());
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), root / "posts/odd" + ": " + c.reason);
  }
  // Skipping has to wait until after the loop, as GTEST_SKIP returns from the test and would drop
  // the cases still to come.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(ArchiveWriterTest, FileThatChangedSizeAfterListingFails) {
  TempDir root;
  MakeTree(root.path(), {{"a.html", "short"}});
  // Listed once, before the loop, so both rewrites are measured against the 5 bytes of "short":
  // one grows the file to 18, the other shrinks it to 1. A tar header states the size ahead of the
  // content, so neither can be archived under the listed size.
  auto entries = archive::ListTree(root.path());
  ASSERT_TRUE(entries);
  for (const char* content : {"longer than it was", "s"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(vira::testing::WriteFileText(root / "a.html", content));
    StringWriter out;
    auto written = archive::WriteTreeTarGzip(Context::Background(), root.path(), *entries, out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "tar: a.html: file changed size while archived");
  }
}

// A directory of the site swapped for a link to elsewhere between the
// listing and the archive: the file of the same name and size out there is
// not read, and the failure names the path. The assets are read the same way.
TEST(ArchiveWriterTest, DirectorySwappedForALinkAfterListingFails) {
  TempDir secret_dir;
  // As long as the files it stands in for, 47 bytes, so a comparison of sizes alone would not
  // notice the swap.
  const std::string secret(47, 's');
  ASSERT_TRUE(vira::testing::WriteFileText(secret_dir / "id_rsa", secret));
  ASSERT_TRUE(vira::testing::WriteFileText(secret_dir / "id_rsa.png", secret));
  TempDir root;
  MakeTree(root.path(), {{"index.html", "x"},
                         {"zz", "<dir>"},
                         {"zz/id_rsa", std::string(47, 'p')},
                         {"zz/id_rsa.png", std::string(47, 'p')}});
  auto entries = archive::ListTree(root.path());
  ASSERT_TRUE(entries) << entries.error().message();
  // The order matters: the listing above saw a real directory, and only now does a link take its
  // place under the same name.
  std::filesystem::remove_all(root / "zz");
  if (auto reason = vira::testing::MakeSymlinkOrSkipReason(secret_dir.path(), root / "zz")) GTEST_SKIP() << *reason;

  StringWriter out;
  auto written = archive::WriteTreeTarGzip(Context::Background(), root.path(), *entries, out);
  ASSERT_FALSE(written);
  // Only the start is compared, because the rest is the system's own error text, which differs
  // between hosts.
  EXPECT_TRUE(written.error().message().starts_with("tar: zz/id_rsa: changed while archived: open " +
                                                    (root / "zz/id_rsa") + ": "))
      << written.error().message();

  // The root and the relative path are passed separately, and the link sits between them, in a
  // parent of the file rather than at its end.
  auto hashed = HashFile(Context::Background(), root.path(), "zz/id_rsa.png");
  ASSERT_FALSE(hashed);
  EXPECT_TRUE(hashed.error().message().starts_with("open " + (root / "zz/id_rsa.png") + ": "))
      << hashed.error().message();
}

TEST(CheckSiteEntriesTest, RefusesWhatExtractionWould) {
  const config::VIRA limits{};
  const struct {
    const char* name;
    std::vector<archive::TreeEntry> entries;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain names", {{"index.html", false, 10}, {"posts", true, 0}, {"posts/a.html", false, 1}}, ""},
      {"colon",
       {{"a:b.html", false, 1}},
       "archive: a:b.html: invalid release archive: contains an absolute or unsafe path"},
      {"backslash",
       {{"a\\b.html", false, 1}},
       "archive: a\\b.html: invalid release archive: contains an absolute or unsafe path"},
      {"file over the limit",
       {{"big.bin", false, limits.FileBytes + 1}},
       "archive: big.bin: 67108865 bytes exceed the single file limit of 67108864 (fileBytes, vira's default: the "
       "service does not report its limits)"},
      {"file at the limit", {{"big.bin", false, limits.FileBytes}}, ""},
      {"a .env", {{".env", false, 1}}, "archive: .env: .env files are never published (they hold tokens)"},
      {"a nested .env",
       {{"posts", true, 0}, {"posts/.env", false, 1}},
       "archive: posts/.env: .env files are never published (they hold tokens)"},
      {"names that only look like it", {{"a.env", false, 1}, {".envrc", false, 1}, {".env", true, 0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Default-constructed SiteLimits carry the built-in limits, which is why the messages speak of
    // vira's default.
    auto checked = CheckSiteEntries(c.entries, SiteLimits{});
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
    }
  }
  // One entry above the limit of 20000. The loop below gives each its own name, f0 to f20000, so
  // that the count is what gets refused.
  std::vector<archive::TreeEntry> many(static_cast<size_t>(limits.Entries) + 1, {"f", false, 0});
  for (size_t i = 0; i < many.size(); ++i) many[i].Path = "f" + std::to_string(i);
  const std::string too_many =
      "archive: 20001 entries exceed the limit of 20000 (entries, vira's default: the service does not report its "
      "limits)";
  auto checked = CheckSiteEntries(many, SiteLimits{});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), too_many);

  // A name too long for the tar header takes an extended header, which the
  // service counts as an entry too.
  many.pop_back();
  // Exactly 20000 entries: the limit itself is still allowed.
  EXPECT_TRUE(CheckSiteEntries(many, SiteLimits{}));
  // Still 20000 files, but the 150-byte name adds an extended header, so the count reaches 20001
  // and the message is the same as before.
  many.back().Path = std::string(150, 'l');
  checked = CheckSiteEntries(many, SiteLimits{});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), too_many);
}

// The service's own limits, where it reports them, in place of the defaults:
// raised, lowered, or left out (an older service, or a value that is no
// limit).
TEST(SiteLimitsTest, TheServicesValuesReplaceTheDefaults) {
  const config::VIRA defaults{};
  // 70 MiB, or 73400320 bytes: above the default file limit of 64 MiB and below the 128 MiB
  // reported further down, so the same entry is refused first and accepted later.
  const std::vector<archive::TreeEntry> big{{"video.mp4", false, 70 << 20}};

  const SiteLimits older = SiteLimits::Of(std::nullopt);
  EXPECT_FALSE(older.FromService);
  auto refused = CheckSiteEntries(big, older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "archive: video.mp4: 73400320 bytes exceed the single file limit of 67108864 (fileBytes, vira's default: "
            "the service does not report its limits)");

  ServiceInfo info;
  // One value raised, one lowered, one that is no limit and one name that is not known. The
  // unknown name must not disturb the others.
  info.Limits = {{"fileBytes", int64_t{128} << 20}, {"entries", 1}, {"unpackedBytes", 0}, {"unknown", 5}};
  const SiteLimits raised = SiteLimits::Of(info);
  EXPECT_TRUE(raised.FromService);
  EXPECT_EQ(raised.Values.FileBytes, int64_t{128} << 20);
  EXPECT_EQ(raised.Values.UnpackedBytes, defaults.UnpackedBytes);  // 0 is no limit
  EXPECT_EQ(raised.Values.RequestBytes, defaults.RequestBytes);    // not reported
  // Passes both changed limits: 70 MiB is under 128 MiB, and a single entry is exactly the one
  // allowed.
  EXPECT_TRUE(CheckSiteEntries(big, raised));
  auto lowered = CheckSiteEntries({{"a.html", false, 1}, {"b.html", false, 1}}, raised);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message(), "archive: 2 entries exceed the limit of 1 (the service's entries)");
}

}  // namespace
}  // namespace vira::client

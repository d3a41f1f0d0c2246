/*
 * Drives the configuration code from a YAML file to a validated record, and compares most error
 * messages word for word. Tests of the full path write vira.yaml into a temporary directory and
 * call ResolveVIRA, where environment values replace the file's, overrides replace both, and
 * validation comes last. Others call applyVIRAEnvironment or Validate directly on a record, to
 * reach values the full path would refuse or to see what a failed check leaves behind. The last
 * group covers finding the file itself: the flag, then the variable, then, for serving, vira.yaml
 * in the working directory.
 */
#include "config/vira.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/internal/vira_internal.h"
#include "testing.h"

namespace vira::config {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Takes the map by value so that a test can write its variables as a braced list in the call.
LookupEnv Env(EnvValues values) { return MapLookupEnv(std::move(values)); }

// A directory absolute on this host, under which the data directories go.
const std::string kSrv = vira::testing::HostAbs("/srv");

// The smallest record that passes Validate: dataDir has no usable default, the other fields do. A
// test spoils one field of it, so the error it gets can come from that field alone.
VIRA Valid() {
  VIRA cfg;
  cfg.DataDir = kSrv + "/vira";
  return cfg;
}

// --- ResolveVIRA and the strict decoder ---

TEST(ResolveVIRA, DataDirAloneGivesDefaults) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "dataDir: " + kSrv + "/vira\n");
  // A null lookup stands for an environment with none of the variables set, which keeps the result
  // independent of the machine running the test.
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got) << got.error().message();
  // Comparing whole records also covers fields not listed below, such as KeepPreviews. The
  // literals that follow are still needed: a default changed by mistake would change want as well,
  // and the comparison would not notice.
  VIRA want;
  want.DataDir = kSrv + "/vira";
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got->HTTPAddr, "127.0.0.1:8080");
  EXPECT_EQ(got->KeepReleases, 10);
  // The byte limits are powers of two: 268435456 is 256 MiB, 65536 is 64 KiB, 16777216 is 16 MiB,
  // 67108864 is 64 MiB and 1073741824 is 1 GiB.
  EXPECT_EQ(got->RequestBytes, 268435456);
  EXPECT_EQ(got->MetadataBytes, 65536);
  EXPECT_EQ(got->ManifestBytes, 16777216);
  EXPECT_EQ(got->ManifestAssets, 20000);
  EXPECT_EQ(got->FileBytes, 67108864);
  EXPECT_EQ(got->UnpackedBytes, 1073741824);
  EXPECT_EQ(got->Entries, 20000);
  EXPECT_EQ(got->CompressionRatioThresholdBytes, 16777216);
  EXPECT_EQ(got->MaxCompressionRatio, 100);
}

// Most keys get a number of their own, so a value stored in the wrong field shows up in the
// comparison. Some are spelled in unusual but accepted ways: a plus sign, an explicit integer tag,
// and the largest int64_t.
TEST(ResolveVIRA, EveryKey) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml",
            "# all of them\n"
            "httpAddr: \"[::1]:0\"\n"
            "dataDir: '" +
                kSrv +
                "/x/../vira/'\n"
                "keepReleases: 1\n"
                "requestBytes: 2\n"
                "metadataBytes: 3\n"
                "manifestBytes: +4\n"
                "manifestAssets: 5\n"
                "fileBytes: 6\n"
                "unpackedBytes: 9223372036854775807\n"
                "entries: 8\n"
                "compressionRatioThresholdBytes: 9\n"
                "maxCompressionRatio: !!int 1\n"
                "---\n");  // an explicit start of a document: still one document
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_FALSE(got);  // "---" opens a second (empty) document
  EXPECT_EQ(got.error().message(), "decode " + (tmp / "vira.yaml") + ": multiple YAML documents are not allowed");

  // Moves the marker from the end to the front: substr drops the last four characters, "---\n",
  // and the new text opens with them and closes with "...". The keys are the same, but now they
  // form one document.
  std::string text = testing::ReadFileText(tmp / "vira.yaml");
  WriteFile(tmp / "vira.yaml", "---\n" + text.substr(0, text.size() - 4) + "...\n");
  got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  // The values are positional and follow the order of VIRA's fields, so inserting a field there
  // shifts them. "+4" has become 4, and "/x/../vira/" has been cleaned to "/vira". Fields after
  // the twelfth keep their defaults.
  VIRA want{"[::1]:0", kSrv + "/vira", 1, 2, 3, 4, 5, 6, 9223372036854775807, 8, 9, 1};
  EXPECT_EQ(*got, want);
}

TEST(ResolveVIRA, DecodeFailures) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // after "decode <path>: "
  };
  // Positions count from 1 and point at the value, not the key. In "keepReleases: ten" the key,
  // colon and blank take 14 columns, so the value is at 15; the quoted "10" is reported at 16,
  // past its opening quote. 9223372036854775808 is one more than int64_t can hold.
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"comments only", "# nothing\n\n# here\n", "EOF"},
      {"two documents", "dataDir: /a\n---\ndataDir: /b\n", "multiple YAML documents are not allowed"},
      {"misspelt key", "dataDir: /a\nkeepRelease: 3\n", "line 2, column 1: unknown key \"keepRelease\""},
      {"repeated key", "dataDir: /a\ndataDir: /b\n", "line 2, column 1: duplicate key"},
      {"text for a number", "keepReleases: ten\n",
       "line 1, column 15: cannot decode \"ten\" into keepReleases (an integer): "
       "parsing \"ten\": invalid syntax"},
      {"quoted number", "keepReleases: \"10\"\n",
       "line 1, column 16: cannot decode text \"10\" into keepReleases (an integer)"},
      {"out of range", "entries: 9223372036854775808\n",
       "line 1, column 10: cannot decode \"9223372036854775808\" into entries (an integer): "
       "parsing \"9223372036854775808\": value out of range"},
      {"float", "entries: 1.5\n",
       "line 1, column 10: cannot decode \"1.5\" into entries (an integer): "
       "parsing \"1.5\": invalid syntax"},
      {"sequence for a text", "dataDir: [a]\n", "cannot decode a sequence into dataDir (a text)"},
      {"mapping for a number", "entries: {a: 1}\n", "cannot decode a mapping into entries (an integer)"},
      {"scalar document", "just text\n", "line 1, column 1: cannot decode a scalar into the configuration (a mapping)"},
      {"sequence document", "- a\n", "cannot decode a sequence into the configuration (a mapping)"},
      {"syntax", "dataDir: [a\n", "line 2, column 1: flow sequence without a closing bracket"},
      {"bad second document", "dataDir: /a\n--- [\n", "line 3, column 1: flow sequence without a closing bracket"},
      // The YAML library alone never returns from the first of these.
      {"malformed UTF-8 ending a directive", "%\xff", "line 1, column 2: invalid UTF-8"},
      {"malformed UTF-8 in a value", "dataDir: /\xc3\xa9\n\nhttpAddr: x\xc3", "line 3, column 12: invalid UTF-8"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same file, so the expected prefix with its path stays the same.
    WriteFile(tmp / "vira.yaml", c.content);
    auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "decode " + (tmp / "vira.yaml") + ": " + c.error);
  }
}

// The message alone can't show whether EOF is a separate error or just text joined to the prefix.
// The cause is therefore checked too, for null first because the next line dereferences it.
TEST(ResolveVIRA, EOFIsTheWrappedCause) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "");
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "EOF");
}

TEST(ResolveVIRA, NullValuesAreZero) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "dataDir: " + kSrv + "\nhttpAddr: ~\n");
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "validate " + (tmp / "vira.yaml") + ": httpAddr is required");

  WriteFile(tmp / "vira.yaml", "dataDir: " + kSrv + "\nkeepReleases:\n");
  got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "validate " + (tmp / "vira.yaml") + ": keepReleases must be a positive integer");
}

TEST(ResolveVIRA, AnchorsAndBlockTexts) {
  TempDir tmp;
  // The alias *n repeats the anchored 7 for fileBytes. The "|-" form strips the block's final line
  // break, which would otherwise become part of the path.
  WriteFile(tmp / "vira.yaml", "entries: &n 7\nfileBytes: *n\ndataDir: |-\n  " + kSrv + "/block\n");
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Entries, 7);
  EXPECT_EQ(got->FileBytes, 7);
  EXPECT_EQ(got->DataDir, kSrv + "/block");
}

// YAML's "\0" escape is the one way a NUL reaches dataDir: neither the
// environment nor the command line can carry one.
TEST(ResolveVIRA, NULInDataDirIsRefused) {
  TempDir tmp;
  // The doubled backslash leaves the two characters \0 in the file, and the YAML decoder turns
  // them into the NUL. The refusal must come before the path is cleaned or used.
  WriteFile(tmp / "vira.yaml", "dataDir: \"/srv/victim\\0/vira-data\"\n");
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "validate " + (tmp / "vira.yaml") + ": dataDir must not contain a NUL character");
}

TEST(ResolveVIRA, PathAndOpenFailures) {
  // A blank path is refused before any file is opened, so this message names no path.
  auto got = ResolveVIRA(" \t", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "vira configuration path is required");

  TempDir tmp;
  got = ResolveVIRA(tmp / "none.yaml", nullptr);
  ASSERT_FALSE(got);
  // The path appears twice because the outer text names the step that failed and the inner one is
  // the file error it wraps.
  EXPECT_EQ(got.error().message(),
            "open " + (tmp / "none.yaml") + ": open " + (tmp / "none.yaml") + ": no such file or directory");
}

// Opening a directory gets past the open step and fails at the first read, so the error is a
// "decode" one, unlike that of a missing file.
TEST(ResolveVIRA, DirectoryFailsToDecode) {
  TempDir tmp;
  auto got = ResolveVIRA(tmp.path(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode " + tmp.path() + ": read " + tmp.path() + ": is a directory");
}

// A path given explicitly may be a link. This differs from the vira.yaml found in the working
// directory, where ResolveVIRAServeConfigPath refuses one.
TEST(ResolveVIRA, FollowsASymbolicLink) {
  TempDir tmp;
  if (auto reason = testing::WriteFileAndLink(tmp / "real.yaml", "dataDir: " + kSrv + "/vira\n", tmp / "vira.yaml"))
    GTEST_SKIP() << *reason;
  auto got = ResolveVIRA(tmp / "vira.yaml", nullptr);
  ASSERT_TRUE(got) << got.error().message();
}

// Follows keepReleases through the three sources: the file says 20, the variable makes it 5, and
// an override makes it 3. The file and the variable stay in place throughout, so each result shows
// which source won.
TEST(ResolveVIRA, Precedence) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "dataDir: " + kSrv + "/file\nkeepReleases: 20\n");
  LookupEnv env = Env({{"ROZAZEZ_VIRA_KEEP_RELEASES", "5"}});
  auto got = ResolveVIRA(tmp / "vira.yaml", env);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->KeepReleases, 5);

  // Fields left out of the braces are absent overrides, so dataDir still comes from the file.
  got = ResolveVIRA(tmp / "vira.yaml", env, {.KeepReleases = 3});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->KeepReleases, 3);

  // Three sources name a dataDir here and the override wins. Its trailing slash is gone afterwards
  // because validation cleans the final value, wherever it came from.
  got = ResolveVIRA(tmp / "vira.yaml", Env({{"ROZAZEZ_VIRA_DATA_DIR", kSrv + "/env"}}),
                    {.HTTPAddr = "0.0.0.0:9", .DataDir = kSrv + "/flag/"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DataDir, kSrv + "/flag");
  EXPECT_EQ(got->HTTPAddr, "0.0.0.0:9");

  // Present overrides apply whatever they are.
  got = ResolveVIRA(tmp / "vira.yaml", env, {.KeepReleases = 0});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "validate " + (tmp / "vira.yaml") + ": keepReleases must be a positive integer");
  // An empty text is a present override, not a missing one: it replaces the file's valid directory
  // and then fails validation.
  got = ResolveVIRA(tmp / "vira.yaml", env, {.DataDir = ""});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "validate " + (tmp / "vira.yaml") + ": dataDir is required");
}

TEST(ResolveVIRA, EnvironmentFailures) {
  TempDir tmp;
  WriteFile(tmp / "vira.yaml", "dataDir: " + kSrv + "/vira\n");
  struct Case {
    EnvValues env;
    std::string error;
  };
  // Values that can't be read as numbers fail with the variable's name and no file path, while
  // values that parse but break a rule fail later with the "validate" prefix. Blanks around a
  // number are not trimmed, so "5 " is a syntax error, but a value of blanks alone counts as
  // empty.
  const Case cases[] = {
      {{{"ROZAZEZ_VIRA_ENTRIES", " "}}, "ROZAZEZ_VIRA_ENTRIES is set but empty"},
      {{{"ROZAZEZ_VIRA_ENTRIES", "5 "}},
       "ROZAZEZ_VIRA_ENTRIES must be a base-10 integer: parsing \"5 \": invalid syntax"},
      {{{"ROZAZEZ_VIRA_FILE_BYTES", "0x10"}},
       "ROZAZEZ_VIRA_FILE_BYTES must be a base-10 integer: parsing \"0x10\": invalid syntax"},
      {{{"ROZAZEZ_VIRA_FILE_BYTES", "1_000"}},
       "ROZAZEZ_VIRA_FILE_BYTES must be a base-10 integer: parsing \"1_000\": invalid syntax"},
      {{{"ROZAZEZ_VIRA_MAX_COMPRESSION_RATIO", "99999999999999999999"}},
       "ROZAZEZ_VIRA_MAX_COMPRESSION_RATIO must be a base-10 integer: "
       "parsing \"99999999999999999999\": value out of range"},
      {{{"ROZAZEZ_VIRA_HTTP_ADDR", ""}}, "ROZAZEZ_VIRA_HTTP_ADDR is set but empty"},
      {{{"ROZAZEZ_VIRA_DATA_DIR", "\n"}}, "ROZAZEZ_VIRA_DATA_DIR is set but empty"},
      // The string variables come first, in table order.
      {{{"ROZAZEZ_VIRA_KEEP_RELEASES", ""}, {"ROZAZEZ_VIRA_DATA_DIR", ""}}, "ROZAZEZ_VIRA_DATA_DIR is set but empty"},
      {{{"ROZAZEZ_VIRA_ENTRIES", "x"}, {"ROZAZEZ_VIRA_KEEP_RELEASES", "y"}},
       "ROZAZEZ_VIRA_KEEP_RELEASES must be a base-10 integer: parsing \"y\": invalid syntax"},
      // Parsed values are not range-checked until Validate.
      {{{"ROZAZEZ_VIRA_MAX_COMPRESSION_RATIO", "-3"}},
       "validate " + (tmp / "vira.yaml") + ": maxCompressionRatio must be at least 1"},
      // A leading blank is kept, and fails at the host check.
      {{{"ROZAZEZ_VIRA_HTTP_ADDR", " 127.0.0.1:8080"}},
       "validate " + (tmp / "vira.yaml") + ": httpAddr must include a valid host"},
  };
  for (const Case& c : cases) {
    // The expected error serves as the case's label, since the environment map is not a text.
    SCOPED_TRACE(c.error);
    auto got = ResolveVIRA(tmp / "vira.yaml", Env(c.env));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Calls the environment step without validation after it, so values that Validate refuses, such as
// a ratio of 0 or a limit of INT64_MIN, can be seen arriving unchanged. A null lookup must succeed
// and leave the record as it was.
TEST(ApplyVIRAEnvironment, EveryVariable) {
  VIRA cfg;
  ASSERT_TRUE(applyVIRAEnvironment(&cfg, nullptr));
  EXPECT_EQ(cfg, VIRA{});
  EnvValues env = {
      {"ROZAZEZ_VIRA_HTTP_ADDR", " a:1 "},
      {"ROZAZEZ_VIRA_DATA_DIR", "/d"},
      {"ROZAZEZ_VIRA_KEEP_RELEASES", "1"},
      {"ROZAZEZ_VIRA_REQUEST_BYTES", "2"},
      {"ROZAZEZ_VIRA_METADATA_BYTES", "3"},
      {"ROZAZEZ_VIRA_MANIFEST_BYTES", "4"},
      {"ROZAZEZ_VIRA_MANIFEST_ASSETS", "5"},
      {"ROZAZEZ_VIRA_FILE_BYTES", "6"},
      {"ROZAZEZ_VIRA_UNPACKED_BYTES", "+7"},
      {"ROZAZEZ_VIRA_ENTRIES", "8"},
      {"ROZAZEZ_VIRA_COMPRESSION_RATIO_THRESHOLD_BYTES", "-9223372036854775808"},
      {"ROZAZEZ_VIRA_MAX_COMPRESSION_RATIO", "0"},
      {"ROZAZEZ_VIRA_KEEP_PREVIEWS", "13"},
  };
  ASSERT_TRUE(applyVIRAEnvironment(&cfg, Env(env)));
  // The address keeps its blanks, "+7" is read as 7, and the thirteenth value is the one from
  // ROZAZEZ_VIRA_KEEP_PREVIEWS.
  VIRA want{" a:1 ", "/d", 1, 2, 3, 4, 5, 6, 7, 8, INT64_MIN, 0, 13};
  EXPECT_EQ(cfg, want);
}

// --- Validate ---

TEST(Validate, Addresses) {
  struct Case {
    std::string addr;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"127.0.0.1:8080", ""},
      {"[::1]:0", ""},
      {"localhost:65535", ""},
      {"0.0.0.0:+80", ""},
      {"", "httpAddr is required"},
      {" \t ", "httpAddr is required"},
      {"127.0.0.1", "httpAddr is invalid: address 127.0.0.1: missing port in address"},
      {"::1:80", "httpAddr is invalid: address ::1:80: too many colons in address"},
      {"[::1", "httpAddr is invalid: address [::1: missing ']' in address"},
      {"[::1]", "httpAddr is invalid: address [::1]: missing port in address"},
      {"[::1]x:80", "httpAddr is invalid: address [::1]x:80: missing port in address"},
      {"a]:80", "httpAddr is invalid: address a]:80: unexpected ']' in address"},
      {":8080", "httpAddr must include a valid host"},
      {"[]:8080", "httpAddr must include a valid host"},
      {"a b:80", "httpAddr must include a valid host"},
      {"a/b:80", "httpAddr must include a valid host"},
      {"127.0.0.1:65536", "httpAddr must include a numeric port from 0 to 65535"},
      {"127.0.0.1:-1", "httpAddr must include a numeric port from 0 to 65535"},
      {"127.0.0.1:", "httpAddr must include a numeric port from 0 to 65535"},
      {"127.0.0.1:http", "httpAddr must include a numeric port from 0 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    VIRA cfg = Valid();
    cfg.HTTPAddr = c.addr;
    auto got = Validate(&cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Validate, DataDir) {
  // Whether a path is absolute, or a root, depends on the host's path rules, so some rows hold on
  // one platform only. Rows that name no host run on both.
  enum Host { kBoth, kPosixOnly, kWindowsOnly };
  struct Case {
    std::string dir;
    std::string want;  // the cleaned path, when valid
    std::string error;
    Host host = kBoth;
  };
  // The texts holding a NUL are built with an explicit length, since construction from a plain
  // literal would stop at the NUL: 11 characters before it, the NUL and 10 after make 22. "srv\0"
  // is relative as well, and its error shows that the NUL check comes before the absolute-path
  // check.
  const Case cases[] = {
      {kSrv + "/vira", kSrv + "/vira", ""},
      {kSrv + "/vira/", kSrv + "/vira", ""},
      {kSrv + "/x/../vira", kSrv + "/vira", ""},
      // Two leading slashes begin a share's name on Windows.
      {"//srv//vira/.", "/srv/vira", "", kPosixOnly},
      {"C:\\srv\\vira\\", "C:/srv/vira", "", kWindowsOnly},
      {"\\\\server\\share\\vira", "//server/share/vira", "", kWindowsOnly},
      {"", "", "dataDir is required"},
      {"  ", "", "dataDir is required"},
      {"srv/vira", "", "dataDir must be an absolute path"},
      {" " + kSrv + "/vira", "", "dataDir must be an absolute path"},
      // Windows: on the current directory's volume, or relative to the
      // current directory of volume C.
      {"/srv/vira", "", "dataDir must be an absolute path", kWindowsOnly},
      {"C:srv/vira", "", "dataDir must be an absolute path", kWindowsOnly},
      {vira::testing::HostAbs("/"), "", "dataDir must not be a filesystem root"},
      {kSrv + "/..", "", "dataDir must not be a filesystem root"},
      {"//server/share/", "", "dataDir must not be a filesystem root", kWindowsOnly},
      // Cut at the NUL, the path would name /srv/victim.
      {std::string("/srv/victim\0/vira-data", 22), "", "dataDir must not contain a NUL character"},
      {std::string("\0", 1), "", "dataDir must not contain a NUL character"},
      {std::string("srv\0", 4), "", "dataDir must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    // Skips the rows meant for the other platform: the POSIX ones on Windows, the Windows ones
    // elsewhere.
    if (c.host == (vira::testing::kWindows ? kPosixOnly : kWindowsOnly)) continue;
    SCOPED_TRACE(c.dir);
    VIRA cfg = Valid();
    cfg.DataDir = c.dir;
    auto got = Validate(&cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Validate also writes: on success it stores the cleaned path in the record it was given.
      EXPECT_EQ(cfg.DataDir, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(cfg.DataDir, c.dir);  // unchanged on failure
    }
  }
}

TEST(Validate, Limits) {
  // These fields share one rule and one wording, so pointers to members let a single loop cover
  // them. MaxCompressionRatio is tested separately below because its message differs.
  const std::pair<int64_t VIRA::*, std::string> fields[] = {
      {&VIRA::KeepReleases, "keepReleases"},
      {&VIRA::RequestBytes, "requestBytes"},
      {&VIRA::MetadataBytes, "metadataBytes"},
      {&VIRA::ManifestBytes, "manifestBytes"},
      {&VIRA::ManifestAssets, "manifestAssets"},
      {&VIRA::FileBytes, "fileBytes"},
      {&VIRA::UnpackedBytes, "unpackedBytes"},
      {&VIRA::Entries, "entries"},
      {&VIRA::CompressionRatioThresholdBytes, "compressionRatioThresholdBytes"},
  };
  for (const auto& [field, key] : fields) {
    SCOPED_TRACE(key);
    for (int64_t bad : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
      VIRA cfg = Valid();
      cfg.*field = bad;
      auto got = Validate(&cfg);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), key + " must be a positive integer");
    }
  }
  // With two bad fields only the first in checking order is reported, and fileBytes is checked
  // before entries.
  VIRA cfg = Valid();
  cfg.Entries = 0;
  cfg.FileBytes = 0;
  EXPECT_EQ(Validate(&cfg).error().message(), "fileBytes must be a positive integer");

  cfg = Valid();
  cfg.MaxCompressionRatio = 1;
  EXPECT_TRUE(Validate(&cfg));
  cfg.MaxCompressionRatio = 0;
  EXPECT_EQ(Validate(&cfg).error().message(), "maxCompressionRatio must be at least 1");
  // Cleaning would drop this trailing slash. Paired with a bad ratio, it reveals a cleaned path
  // stored before the ratio was checked.
  cfg.DataDir = kSrv + "/vira/";
  cfg.MaxCompressionRatio = -5;
  EXPECT_FALSE(Validate(&cfg));
  EXPECT_EQ(cfg.DataDir, kSrv + "/vira/");  // no change unless every check passes
}

// Starts with three faults and repairs them one at a time, so each message reveals the next check
// in line: address, then dataDir, then the limits. A null record is reported as an error instead
// of being dereferenced.
TEST(Validate, OrderAndAbsentRecord) {
  EXPECT_EQ(Validate(nullptr).error().message(), "vira config is required");
  VIRA cfg;
  cfg.HTTPAddr = ":1";
  cfg.KeepReleases = 0;
  EXPECT_EQ(Validate(&cfg).error().message(), "httpAddr must include a valid host");
  cfg.HTTPAddr = "a:1";
  EXPECT_EQ(Validate(&cfg).error().message(), "dataDir is required");
  cfg.DataDir = kSrv;
  EXPECT_EQ(Validate(&cfg).error().message(), "keepReleases must be a positive integer");
}

// --- configuration paths ---

TEST(ResolveVIRAConfigPath, FlagThenVariable) {
  // Cleaning works on the text alone and leaves the path relative: "b/.." cancels out and the
  // doubled slash goes.
  auto got = ResolveVIRAConfigPath("a//b/../vira.yaml", Env({{"ROZAZEZ_VIRA_CONFIG", " "}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "a/vira.yaml");  // the flag wins without looking at the variable

  got = ResolveVIRAConfigPath(" x.yaml", nullptr);  // not trimmed
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, " x.yaml");

  // An empty flag counts as not given, so the variable is consulted, and its path is cleaned in
  // the same way.
  got = ResolveVIRAConfigPath("", Env({{"ROZAZEZ_VIRA_CONFIG", "/etc/vira/./vira.yaml"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/etc/vira/vira.yaml");

  // A variable set to blanks is an error of its own, not treated as absent.
  got = ResolveVIRAConfigPath("", Env({{"ROZAZEZ_VIRA_CONFIG", " \t"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ROZAZEZ_VIRA_CONFIG is set but empty");

  got = ResolveVIRAConfigPath("", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "vira configuration path is required; use --config or ROZAZEZ_VIRA_CONFIG");
}

// With neither flag nor variable the result is a success holding nullopt, which keeps "not
// configured" apart from a failure. ResolveVIRAConfigPath reports the same situation as an error.
TEST(ResolveConfiguredVIRAConfigPath, NotFound) {
  auto got = resolveConfiguredVIRAConfigPath("", Env({{"OTHER", "x"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

TEST(ResolveVIRAServeConfigPath, DefaultFileInWorkDir) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "work");
  auto got = ResolveVIRAServeConfigPath("", nullptr, tmp / "work");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "vira configuration path is required; no vira.yaml found in " + (tmp / "work") +
                                       "; use --config or ROZAZEZ_VIRA_CONFIG");

  WriteFile(tmp / "vira.yaml", "dataDir: /x\n");  // parents are not searched
  got = ResolveVIRAServeConfigPath("", nullptr, tmp / "work");
  ASSERT_FALSE(got);

  WriteFile(tmp / "work/vira.yaml", "dataDir: /x\n");
  // The trailing slash on the directory must not lead to a doubled slash in the result.
  got = ResolveVIRAServeConfigPath("", nullptr, tmp / "work/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp / "work/vira.yaml");

  // A blank variable fails even though vira.yaml is there.
  got = ResolveVIRAServeConfigPath("", Env({{"ROZAZEZ_VIRA_CONFIG", ""}}), tmp / "work");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ROZAZEZ_VIRA_CONFIG is set but empty");

  // Flag and variable paths are not inspected.
  got = ResolveVIRAServeConfigPath("", Env({{"ROZAZEZ_VIRA_CONFIG", "/no/such.yaml"}}), tmp / "work");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/no/such.yaml");
  // A relative flag path is cleaned but not joined to the working directory given as the third
  // argument.
  got = ResolveVIRAServeConfigPath("rel/../c.yaml", nullptr, tmp / "work");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "c.yaml");
}

TEST(ResolveVIRAServeConfigPath, RelativeAndEmptyWorkDir) {
  TempDir tmp;
  // An empty file is enough, since finding the configuration does not decode it.
  WriteFile(tmp / "w/vira.yaml", "");
  // The current directory belongs to the whole process, so it is restored before the first
  // assertion: a failing ASSERT returns from the test at once and would leave later tests in the
  // wrong place.
  const std::string old = vira::testing::CurrentDir();
  vira::testing::ChangeDir(tmp.path());
  auto relative = ResolveVIRAServeConfigPath("", nullptr, "w");
  vira::testing::ChangeDir(tmp / "w");
  // An empty working directory means the current one, and the result is absolute all the same.
  auto empty = ResolveVIRAServeConfigPath("", nullptr, "");
  vira::testing::ChangeDir(old);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(*relative, tmp / "w/vira.yaml");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, tmp / "w/vira.yaml");
}

// The link's target is a regular file with valid YAML, so the refusal is due to the link itself.
TEST(ResolveVIRAServeConfigPath, RefusesALink) {
  TempDir tmp;
  if (auto reason = testing::WriteFileAndLink(tmp / "real.yaml", "dataDir: /x\n", tmp / "link/vira.yaml"))
    GTEST_SKIP() << *reason;
  auto got = ResolveVIRAServeConfigPath("", nullptr, tmp / "link");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), (tmp / "link/vira.yaml") + " must be a regular file");
}

TEST(ResolveVIRAServeConfigPath, NotARegularFile) {
  TempDir tmp;
  // Makes a directory named vira.yaml. It is reported as the wrong kind of file, not as missing.
  std::filesystem::create_directories(tmp / "dir/vira.yaml");
  auto got = ResolveVIRAServeConfigPath("", nullptr, tmp / "dir");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), (tmp / "dir/vira.yaml") + " must be a regular file");

  WriteFile(tmp / "file", "");
  // Here the working directory is itself a file. POSIX hosts answer "not a directory", which is
  // passed on as an inspection failure instead of being taken for a missing vira.yaml.
  got = ResolveVIRAServeConfigPath("", nullptr, tmp / "file");
  ASSERT_FALSE(got);
  // Windows reports a path below a file missing.
  EXPECT_EQ(got.error().message(),
            vira::testing::kWindows
                ? "vira configuration path is required; no vira.yaml found in " + (tmp / "file") +
                      "; use --config or ROZAZEZ_VIRA_CONFIG"
                : "inspect " + (tmp / "file/vira.yaml") + ": lstat " + (tmp / "file/vira.yaml") + ": not a directory");
}

}  // namespace
}  // namespace vira::config

#include "config/env_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/env.h"
#include "config/internal/env_token_internal.h"
#include "testing.h"

namespace vira::config {
namespace {

using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(TokenEnvKey, Examples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ROZAZEZ_RAZ_TOKEN"},
      {"blog", "ROZAZEZ_RAZ_TOKEN_BLOG"},
      {"BLOG", "ROZAZEZ_RAZ_TOKEN_BLOG"},
      {"my-site", "ROZAZEZ_RAZ_TOKEN_MY_2DSITE"},
      {"a.b_c", "ROZAZEZ_RAZ_TOKEN_A_2EB_5FC"},
      {"Az09", "ROZAZEZ_RAZ_TOKEN_AZ09"},
      {"caf\xC3\xA9", "ROZAZEZ_RAZ_TOKEN_CAF_C3_A9"},
      {std::string("a\0b", 3), "ROZAZEZ_RAZ_TOKEN_A_00B"},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(TokenEnvKey(target), want);
  }
}

TEST(ValidName, Table) {
  for (std::string_view good : {"blog", "site.beta", "A_b-3", "0", "a..b", "x-"}) EXPECT_TRUE(validName(good)) << good;
  for (std::string_view bad : {"", ".", "..", "-blog", "_blog", ".hidden", "a b", "a/b", "caf\xC3\xA9", "a\n"})
    EXPECT_FALSE(validName(bad)) << bad;
}

TEST(ValidEnvKey, Table) {
  for (std::string_view good : {"A", "_", "a1", "ROZAZEZ_RAZ_TOKEN_BLOG", "_9"}) EXPECT_TRUE(validEnvKey(good)) << good;
  for (std::string_view bad : {"", "1A", "A-B", "A.B", "A B", "\xC3\xA9"}) EXPECT_FALSE(validEnvKey(bad)) << bad;
}

TEST(EnvLineKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=1", "A"},
      {"  A = 1", "A"},
      {"export A=1", "A"},
      {"export   A=1", "A"},
      {"\xEF\xBB\xBF"
       "A=1",
       "A"},
      {"\xEF\xBB\xBF"
       "export A=1",
       "A"},
      {"A=", "A"},
      {"A==", "A"},
      {"export=1", "export"},
      {"exportA=1", "exportA"},
      {"export\tA=1", ""},  // "export\tA" is no valid name
      {"", ""},
      {"   ", ""},
      {"# A=1", ""},
      {"  #A=1", ""},
      {"A", ""},
      {"=1", ""},
      {"export =1", ""},
      {"1A=1", ""},
      {"A-B=1", ""},
      {"'A'=1", ""},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(envLineKey(line), want);
  }
}

TEST(UpsertEnvValue, Content) {
  struct Case {
    std::string name;
    std::string content;
    bool force;
    std::string want;
  };
  const std::string K = "ROZAZEZ_RAZ_TOKEN_BLOG";
  const Case cases[] = {
      {"empty", "", false, K + "=new\n"},
      {"append LF", "A=1\n", false, "A=1\n" + K + "=new\n"},
      {"no final ending", "A=1", false, "A=1\n" + K + "=new\n"},
      {"CRLF", "A=1\r\nB=2\r\n", false, "A=1\r\nB=2\r\n" + K + "=new\r\n"},
      {"one CRLF makes all CRLF", "A=1\nB=2\r\nC=3\n", false, "A=1\r\nB=2\r\nC=3\r\n" + K + "=new\r\n"},
      {"blank lines kept", "\n\nA=1\n\n", false, "\n\nA=1\n\n" + K + "=new\n"},
      {"other lines byte for byte", "# c\n  export  X = 'y' # z\nweird line\n", false,
       "# c\n  export  X = 'y' # z\nweird line\n" + K + "=new\n"},
      {"commented definition is none", "# " + K + "=old\n", false, "# " + K + "=old\n" + K + "=new\n"},
      {"case-sensitive", "rozazez_raz_token_blog=old\n", false, "rozazez_raz_token_blog=old\n" + K + "=new\n"},
      {"force replaces export line", "A=1\nexport " + K + "=old # c\nB=2\n", true, "A=1\n" + K + "=new\nB=2\n"},
      {"force replaces quoted", K + "=\"old\"", true, K + "=new\n"},
      {"force without match appends", "A=1\n", true, "A=1\n" + K + "=new\n"},
      {"BOM line replaced drops the mark", "\xEF\xBB\xBF" + K + "=old\r\nA=1\r\n", true, K + "=new\r\nA=1\r\n"},
      {"BOM kept on another first line",
       "\xEF\xBB\xBF"
       "A=1\n",
       false,
       "\xEF\xBB\xBF"
       "A=1\n" +
           K + "=new\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = upsertEnvValue(c.content, K, "new", c.force);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UpsertEnvValue, Failures) {
  const std::string K = "ROZAZEZ_RAZ_TOKEN_BLOG";
  auto got = upsertEnvValue("A=1\n" + K + "=old\n", K, "new", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env key " + K + " already exists");

  // Without force the first match fails before a duplicate is seen.
  got = upsertEnvValue(K + "=1\n" + K + "=2\n", K, "new", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env key " + K + " already exists");

  got = upsertEnvValue(K + "=1\nexport " + K + "=2\n", K, "new", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file contains duplicate key " + K);
}

TEST(SaveEnvToken, CreatesMissingFilePrivately) {
  TempDir tmp;
  ASSERT_TRUE(SaveEnvToken(tmp / ".env", "blog", "s3cret", false));
  EXPECT_EQ(ReadFile(tmp / ".env"), "ROZAZEZ_RAZ_TOKEN_BLOG=s3cret\n");
  EXPECT_EQ(Mode(tmp / ".env"), 0600u);
}

TEST(SaveEnvToken, KeepsOtherLinesAndStyle) {
  TempDir tmp;
  WriteFile(tmp / ".env", "# raz\r\nRAZ_URL=https://x\r\nexport OTHER=1");
  ASSERT_EQ(::chmod((tmp / ".env").c_str(), 0644), 0);
  ASSERT_TRUE(SaveEnvToken(tmp / ".env", "my-site", "tok_1", false));
  EXPECT_EQ(ReadFile(tmp / ".env"),
            "# raz\r\nRAZ_URL=https://x\r\nexport OTHER=1\r\nROZAZEZ_RAZ_TOKEN_MY_2DSITE=tok_1\r\n");
  EXPECT_EQ(Mode(tmp / ".env"), 0600u);
}

TEST(SaveEnvToken, ExistingEntry) {
  TempDir tmp;
  const std::string original = "A=1\nexport ROZAZEZ_RAZ_TOKEN_BLOG=old\n";
  WriteFile(tmp / ".env", original);

  auto got = SaveEnvToken(tmp / ".env", "blog", "new", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTargetTokenAlreadyExists));
  EXPECT_EQ(got.error().message(), "target token already exists: blog");
  // Letter case shares one variable.
  got = SaveEnvToken(tmp / ".env", "BLOG", "new", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "target token already exists: BLOG");
  EXPECT_EQ(ReadFile(tmp / ".env"), original);

  ASSERT_TRUE(SaveEnvToken(tmp / ".env", "blog", "new", true));
  EXPECT_EQ(ReadFile(tmp / ".env"), "A=1\nROZAZEZ_RAZ_TOKEN_BLOG=new\n");
}

TEST(SaveEnvToken, ByteOrderMarkDoesNotHideTheFirstLine) {
  TempDir tmp;
  WriteFile(tmp / ".env", "\xEF\xBB\xBFROZAZEZ_RAZ_TOKEN_BLOG=old\nA=1\n");
  auto got = SaveEnvToken(tmp / ".env", "blog", "new", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTargetTokenAlreadyExists));
  ASSERT_TRUE(SaveEnvToken(tmp / ".env", "blog", "new", true));
  EXPECT_EQ(ReadFile(tmp / ".env"), "ROZAZEZ_RAZ_TOKEN_BLOG=new\nA=1\n");
}

TEST(SaveEnvToken, DuplicateWithForceLeavesFileUnchanged) {
  TempDir tmp;
  const std::string original = "ROZAZEZ_RAZ_TOKEN_BLOG=1\nROZAZEZ_RAZ_TOKEN_BLOG=2\n";
  WriteFile(tmp / ".env", original);
  auto got = SaveEnvToken(tmp / ".env", "blog", "new", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file contains duplicate key ROZAZEZ_RAZ_TOKEN_BLOG");
  EXPECT_EQ(ReadFile(tmp / ".env"), original);
}

TEST(SaveEnvToken, LineTheReaderDoesNotSeeAsDefinition) {
  TempDir tmp;
  // The reader's mapping holds no ROZAZEZ_RAZ_TOKEN_BLOG (the line sits inside
  // a quoted value), but the line rule finds it.
  const std::string original = "A=\"x\nROZAZEZ_RAZ_TOKEN_BLOG=old\"\n";
  WriteFile(tmp / ".env", original);
  auto got = SaveEnvToken(tmp / ".env", "blog", "new", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env key ROZAZEZ_RAZ_TOKEN_BLOG already exists");
  EXPECT_FALSE(Is(got.error(), ErrTargetTokenAlreadyExists));
  EXPECT_EQ(ReadFile(tmp / ".env"), original);
}

// The line rule finds a definition the reader does not see, or the secret
// would not read back as written: nothing is written, and the caller hears of
// a failed write.
TEST(SaveEnvToken, RefusesAWriteThatWouldNotReadBack) {
  const std::string K = "ROZAZEZ_RAZ_TOKEN_BLOG";
  const struct {
    std::string name;
    std::string content;
    std::string secret;
    bool force;
  } cases[] = {
      {"inside a double-quoted value", "A=\"x\n" + K + "=old\n\"\nB=2\n", "new", true},
      {"inside a single-quoted value", "A='x\n" + K + "=old\n'\n", "new", true},
      {"inside a quoted value, CRLF", "A=\"x\r\n" + K + "=old\r\n\"\r\n", "new", true},
      {"export line inside a quoted value", "A=\"\nexport " + K + "=old\n\"\n", "new", true},
      {"secret with an inline comment", "A=1\n", "new #c", false},
      {"secret that defines another variable", "A=1\n", "new\nA=2", false},
      {"secret opening a quote", "", "\"new", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteFile(tmp / ".env", c.content);
    auto got = SaveEnvToken(tmp / ".env", "blog", c.secret, c.force);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().message(),
                "write env file: the updated file would not read back with the new token and every "
                "other variable unchanged");
    }
    EXPECT_EQ(ReadFile(tmp / ".env"), c.content);
  }
}

TEST(SaveEnvToken, ArgumentFailures) {
  TempDir tmp;
  for (std::string_view bad : {"", ".", "..", "-x", "a b"}) {
    auto got = SaveEnvToken(tmp / ".env", bad, "s", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "target name \"" + std::string(bad) + "\" is invalid");
  }
  auto got = SaveEnvToken(tmp / ".env", "a\tb", "s", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "target name \"a\\tb\" is invalid");

  got = SaveEnvToken(tmp / ".env", "blog", " \n", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "token must not be empty");
  EXPECT_FALSE(Exists(tmp / ".env"));
}

TEST(SaveEnvToken, ReaderFailuresPassUnchanged) {
  TempDir tmp;
  WriteFile(tmp / "real.env", "A=1\n");
  ASSERT_EQ(::symlink((tmp / "real.env").c_str(), (tmp / "link.env").c_str()), 0);
  auto got = SaveEnvToken(tmp / "link.env", "blog", "s", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file " + (tmp / "link.env") + " must not be a symbolic link");
  EXPECT_EQ(ReadFile(tmp / "real.env"), "A=1\n");

  WriteFile(tmp / "bad.env", "not a definition\n");
  got = SaveEnvToken(tmp / "bad.env", "blog", "s", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode env file " + (tmp / "bad.env") + ": line 1: expected \"=\" after not");

  WriteFile(tmp / "big.env", std::string(1048577, '#'));
  got = SaveEnvToken(tmp / "big.env", "blog", "s", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file " + (tmp / "big.env") + " exceeds 1048576 bytes");
}

TEST(SaveEnvToken, MissingDirectory) {
  TempDir tmp;
  auto got = SaveEnvToken(tmp / "no/such/.env", "blog", "s", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("write env file: ")) << got.error().message();
  EXPECT_FALSE(Exists(tmp / "no"));
}

TEST(ReadEnvFileForUpdate, MissingAndLimit) {
  TempDir tmp;
  auto got = readEnvFileForUpdate(tmp / ".env");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");

  WriteFile(tmp / "ok.env", std::string(1048576, 'a'));
  got = readEnvFileForUpdate(tmp / "ok.env");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1048576u);

  WriteFile(tmp / "big.env", std::string(1048577, 'a'));
  got = readEnvFileForUpdate(tmp / "big.env");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "env file " + (tmp / "big.env") + " exceeds 1048576 bytes");

  std::filesystem::create_directories(tmp / "dir.env");
  got = readEnvFileForUpdate(tmp / "dir.env");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read env file: ")) << got.error().message();
}

TEST(PreflightEnvTokenWrite, WritesNothing) {
  TempDir tmp;
  ASSERT_TRUE(PreflightEnvTokenWrite(tmp / ".env", "blog", false));
  EXPECT_FALSE(Exists(tmp / ".env"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  WriteFile(tmp / ".env", "ROZAZEZ_RAZ_TOKEN_BLOG=old\n");
  auto got = PreflightEnvTokenWrite(tmp / ".env", "blog", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTargetTokenAlreadyExists));
  ASSERT_TRUE(PreflightEnvTokenWrite(tmp / ".env", "blog", true));
  EXPECT_EQ(ReadFile(tmp / ".env"), "ROZAZEZ_RAZ_TOKEN_BLOG=old\n");

  got = PreflightEnvTokenWrite(tmp / ".env", "..", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "target name \"..\" is invalid");
}

TEST(PreflightEnvTokenWrite, MissingDirectoryFailsAndCreatesNothing) {
  TempDir tmp;
  auto got = PreflightEnvTokenWrite(tmp / "no/such/.env", "blog", false);
  ASSERT_FALSE(got);
  EXPECT_FALSE(Exists(tmp / "no"));
}

}  // namespace
}  // namespace vira::config

namespace vira::config {
namespace {

TEST(SaveEnvToken, PrivateUnderAnyUmaskAndReadsBack) {
  for (mode_t mask : {mode_t{0000}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    testing::TempDir tmp;
    mode_t old = ::umask(mask);
    auto saved = SaveEnvToken(tmp / ".env", "site.beta", "tok_AZaz09-_", false);
    auto saved_again = SaveEnvToken(tmp / ".env", "A_b-3", "x", false);
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(saved_again) << saved_again.error().message();
    EXPECT_EQ(testing::Mode(tmp / ".env"), 0600u);
    auto values = LoadEnvFile(tmp / ".env");
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(*values,
              (EnvValues{{"ROZAZEZ_RAZ_TOKEN_SITE_2EBETA", "tok_AZaz09-_"}, {"ROZAZEZ_RAZ_TOKEN_A_5FB_2D3", "x"}}));
  }
}

}  // namespace
}  // namespace vira::config

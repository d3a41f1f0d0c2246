/*
 * Checks how the token of a named target is stored in an env file without disturbing the rest of
 * it. TokenEnvKey turns the target into a variable name, envLineKey tells which variable a line
 * defines, and upsertEnvValue appends or replaces that line in the text. SaveEnvToken does the
 * whole job on disk and refuses a result that would not read back correctly, and
 * PreflightEnvTokenWrite reports refusals ahead of time without writing. The refusal tests compare
 * the file before and after, since a failed save must leave it byte for byte the same.
 */
#include "config/env_token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "config/env.h"
#include "config/internal/env_token_internal.h"
#include "testing.h"
#include "testing/matchers.h"

namespace vira::config {
namespace {

using ::testing::_;
using testing::ModeOf;
using ::testing::Not;
using testing::PathExists;
using testing::ReadFileText;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;
using vira::testing::HasError;
using vira::testing::HasErrorMessage;
using vira::testing::IsOk;

// Letters become upper case, digits stay, and each other byte becomes "_" and two hex digits: "-"
// is 2D, so "my-site" gives MY_2DSITE. The underscore is escaped too, as 5F, so two targets share
// a variable only if they differ in letter case alone. Escaping works on bytes, so the two-byte
// letter in the "caf" case gives two escapes.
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

// A name starts with a letter or digit and goes on with letters, digits, ".", "_" or "-". That
// alone rules out ".", ".." and names that look like options.
TEST(ValidName, Table) {
  for (std::string_view good : {"blog", "site.beta", "A_b-3", "0", "a..b", "x-"}) EXPECT_TRUE(validName(good)) << good;
  for (std::string_view bad : {"", ".", "..", "-blog", "_blog", ".hidden", "a b", "a/b", "caf\xC3\xA9", "a\n"})
    EXPECT_FALSE(validName(bad)) << bad;
}

// A key starts with a letter or underscore and holds only letters, digits and underscores, so no
// target name with "." or "-" is a key until it has been escaped.
TEST(ValidEnvKey, Table) {
  for (std::string_view good : {"A", "_", "a1", "ROZAZEZ_RAZ_TOKEN_BLOG", "_9"}) EXPECT_TRUE(validEnvKey(good)) << good;
  for (std::string_view bad : {"", "1A", "A-B", "A.B", "A B", "\xC3\xA9"}) EXPECT_FALSE(validEnvKey(bad)) << bad;
}

// The rule looks at one line alone, without knowing whether it lies inside a quoted value, and
// answers the empty string when the line defines nothing. The name is what stands before the first
// "=", without a byte order mark, outer blanks or a leading "export" and its spaces. "export=1"
// has no space after the word, so it defines a variable called export.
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
  // The literals that follow a byte order mark are split off, because a hex escape would otherwise
  // swallow the "A" as a digit.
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
  // One CRLF anywhere turns each line end into CRLF, so the mixed file "A=1\nB=2\r\nC=3\n" comes
  // out uniform. A last line without an end gets one before the new line is appended, or the two
  // would run together. With force the whole line is replaced, so its "export", quotes and comment
  // go as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = upsertEnvValue(c.content, K, "new", c.force);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UpsertEnvValue, Failures) {
  const std::string K = "ROZAZEZ_RAZ_TOKEN_BLOG";
  const struct {
    std::string content;
    bool force;
    std::string message;
  } cases[] = {
      {"A=1\n" + K + "=old\n", false, "env key " + K + " already exists"},
      // Without force the first match fails before a duplicate is seen.
      {K + "=1\n" + K + "=2\n", false, "env key " + K + " already exists"},
      {K + "=1\nexport " + K + "=2\n", true, "env file contains duplicate key " + K},
  };
  // With force the search cannot stop at the first match: two definitions leave it open which one
  // to replace, so that is an error. A line with "export" counts as a definition like any other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_THAT(upsertEnvValue(c.content, K, "new", c.force), HasErrorMessage(c.message));
  }
}

// A new file and an existing one alike end up private, with the new line in
// the file's own line-ending style.
TEST(SaveEnvToken, WritesPrivately) {
  const struct {
    const char* name;
    std::optional<std::string> existing;  // with mode 0644; none: no file
    std::string target, secret, want;
  } cases[] = {
      {"missing file", std::nullopt, "blog", "s3cret", "ROZAZEZ_RAZ_TOKEN_BLOG=s3cret\n"},
      {"other lines and their style kept", "# raz\r\nRAZ_URL=https://x\r\nexport OTHER=1", "my-site", "tok_1",
       "# raz\r\nRAZ_URL=https://x\r\nexport OTHER=1\r\nROZAZEZ_RAZ_TOKEN_MY_2DSITE=tok_1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.existing) {
      WriteFile(tmp / ".env", *c.existing);
      // The file starts out readable by others, so the mode check below shows that a save tightens
      // an existing file and does not merely keep its mode.
      vira::testing::SetModeOf(tmp / ".env", 0644);
    }
    ASSERT_THAT(SaveEnvToken(tmp / ".env", c.target, c.secret, false), IsOk());
    EXPECT_EQ(ReadFileText(tmp / ".env"), c.want);
    // Modes are compared only where the host has them; the content is checked everywhere.
    if (vira::testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(tmp / ".env"), 0600);
    }
  }
}

// A refused save leaves the file as it was; where force may replace the
// entry, it does.
TEST(SaveEnvToken, RefusalsLeaveTheFileUnchanged) {
  const std::string K = "ROZAZEZ_RAZ_TOKEN_BLOG";
  const struct {
    const char* name;
    std::string content, target;
    bool force;
    std::string message;
    bool already_exists;                // the refusal is ErrTargetTokenAlreadyExists
    std::optional<std::string> forced;  // the file after the same save with force
  } cases[] = {
      {"existing entry", "A=1\nexport " + K + "=old\n", "blog", false, "target token already exists: blog", true,
       "A=1\n" + K + "=new\n"},
      {"letter case shares one variable", "A=1\nexport " + K + "=old\n", "BLOG", false,
       "target token already exists: BLOG", true, std::nullopt},
      {"a byte order mark does not hide the first line", "\xEF\xBB\xBF" + K + "=old\nA=1\n", "blog", false,
       "target token already exists: blog", true, K + "=new\nA=1\n"},
      {"duplicate with force", K + "=1\n" + K + "=2\n", "blog", true, "env file contains duplicate key " + K, false,
       std::nullopt},
      // The reader's mapping holds no such variable (the line sits inside a
      // quoted value), but the line rule finds it.
      {"a line the reader does not see as a definition", "A=\"x\n" + K + "=old\"\n", "blog", false,
       "env key " + K + " already exists", false, std::nullopt},
  };
  // "blog" and "BLOG" give the same variable, so the second spelling is refused too, and the
  // message keeps the spelling that was asked for. In the last case the reader sees a single
  // variable, A, whose quoted value contains the token's line; only the search by lines finds it,
  // so the error is a different one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteFile(tmp / ".env", c.content);
    auto got = SaveEnvToken(tmp / ".env", c.target, "new", c.force);
    EXPECT_THAT(got, HasErrorMessage(c.message));
    // Callers can tell an existing token from other refusals by this error value, so the other
    // cases must not carry it.
    if (c.already_exists) {
      EXPECT_THAT(got, HasError(ErrTargetTokenAlreadyExists));
    } else {
      EXPECT_THAT(got, Not(HasError(ErrTargetTokenAlreadyExists)));
    }
    EXPECT_EQ(ReadFileText(tmp / ".env"), c.content);
    if (c.forced) {
      ASSERT_THAT(SaveEnvToken(tmp / ".env", c.target, "new", true), IsOk());
      EXPECT_EQ(ReadFileText(tmp / ".env"), *c.forced);
    }
  }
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
  // In the first case force would replace the middle line, which is still inside A's quotes: A
  // would change and the token would stay undefined. Of the secrets, "new #c" would read back as
  // "new", the one with a line end would turn A from 1 into 2, and the open quote would make the
  // file undecodable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    WriteFile(tmp / ".env", c.content);
    EXPECT_THAT(SaveEnvToken(tmp / ".env", "blog", c.secret, c.force),
                HasErrorMessage("write env file: the updated file would not read back with the new token and every "
                                "other variable unchanged"));
    EXPECT_EQ(ReadFileText(tmp / ".env"), c.content);
  }
}

TEST(SaveEnvToken, ArgumentFailures) {
  const struct {
    std::string target, secret, message;
  } cases[] = {
      {"", "s", "target name \"\" is invalid"},       {".", "s", "target name \".\" is invalid"},
      {"..", "s", "target name \"..\" is invalid"},   {"-x", "s", "target name \"-x\" is invalid"},
      {"a b", "s", "target name \"a b\" is invalid"}, {"a\tb", "s", "target name \"a\\tb\" is invalid"},
      {"blog", " \n", "token must not be empty"},
  };
  TempDir tmp;
  // The cases share one directory because none of them may create the file. The empty target is
  // refused here although TokenEnvKey has a name for it, and a secret of blanks alone counts as
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(SaveEnvToken(tmp / ".env", c.target, c.secret, false), HasErrorMessage(c.message));
    EXPECT_FALSE(PathExists(tmp / ".env"));
  }
}

// What the reader refuses, the save refuses with the reader's error, and the
// file stays as it was.
TEST(SaveEnvToken, ReaderFailuresPassUnchanged) {
  // Both files are wrong in one way only: the big one is a single comment, valid but for being one
  // byte over the limit of 1048576.
  const struct {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string file;
    std::string message;  // "@" stands for the directory
  } cases[] = {
      {"undecodable", [](const TempDir& tmp) { WriteFile(tmp / "bad.env", "not a definition\n"); }, "bad.env",
       "decode env file @/bad.env: line 1: expected \"=\" after not"},
      {"too big", [](const TempDir& tmp) { WriteFile(tmp / "big.env", std::string(1048577, '#')); }, "big.env",
       "env file @/big.env exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A fatal failure inside the callback returns from the callback only; this check ends the test
    // as well, so that the save is not tried on a file that was never made.
    ASSERT_NO_FATAL_FAILURE(c.make(tmp));
    const std::string before = ReadFileText(tmp / c.file);
    EXPECT_THAT(SaveEnvToken(tmp / c.file, "blog", "s", false), HasErrorMessage(tmp.Expand(c.message)));
    EXPECT_EQ(ReadFileText(tmp / c.file), before);
  }
}

TEST(SaveEnvToken, ReaderRefusesALink) {
  TempDir tmp;
  if (auto reason = testing::WriteFileAndLink(tmp / "real.env", "A=1\n", tmp / "link.env")) GTEST_SKIP() << *reason;
  EXPECT_THAT(SaveEnvToken(tmp / "link.env", "blog", "s", false),
              HasErrorMessage("env file " + (tmp / "link.env") + " must not be a symbolic link"));
  // The link's target is read as well, because a save that followed the link would have changed
  // it.
  EXPECT_EQ(ReadFileText(tmp / "real.env"), "A=1\n");
}

// Neither the save nor its preflight makes a missing directory.
TEST(SaveEnvToken, MissingDirectoryFailsAndCreatesNothing) {
  const struct {
    const char* name;
    std::function<Result<void>(const std::string& path)> call;
    ::testing::Matcher<const std::string&> message;
  } cases[] = {
      {"save", [](const std::string& path) { return SaveEnvToken(path, "blog", "s", false); },
       StartsWith("write env file: ")},
      {"preflight", [](const std::string& path) { return PreflightEnvTokenWrite(path, "blog", false); }, _},
  };
  // The preflight must fail but may word its message freely, hence the matcher that accepts any
  // text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    EXPECT_THAT(c.call(tmp / "no/such/.env"), HasErrorMessage(c.message));
    // Looks for the topmost absent directory, so that even a partly created path would be noticed.
    EXPECT_FALSE(PathExists(tmp / "no"));
  }
}

// The expected mode is the same under each mask, so the save cannot leave it to the umask that
// applies when a file is created. The second save covers the update of a file that the first one
// made.
TEST(SaveEnvToken, PrivateUnderAnyUmaskAndReadsBack) {
  for (mode_t mask : vira::testing::kUmasks) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    // The results live outside the inner block, so the assertions and the reading back happen
    // after the umask object is gone. The umask belongs to the whole process and would also affect
    // other files created meanwhile.
    Result<void> saved, saved_again;
    {
      vira::testing::ScopedUmask umask(mask);
      saved = SaveEnvToken(tmp / ".env", "site.beta", "tok_AZaz09-_", false);
      saved_again = SaveEnvToken(tmp / ".env", "A_b-3", "x", false);
    }
    ASSERT_THAT(saved, IsOk());
    ASSERT_THAT(saved_again, IsOk());
    if (vira::testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(tmp / ".env"), 0600);
    }
    auto values = LoadEnvFile(tmp / ".env");
    ASSERT_THAT(values, IsOk());
    // "." is escaped as 2E, "_" as 5F and "-" as 2D, so "A_b-3" is stored under A_5FB_2D3. Both
    // tokens must be there, as the second save may not drop the first.
    EXPECT_EQ(*values,
              (EnvValues{{"ROZAZEZ_RAZ_TOKEN_SITE_2EBETA", "tok_AZaz09-_"}, {"ROZAZEZ_RAZ_TOKEN_A_5FB_2D3", "x"}}));
  }
}

TEST(ReadEnvFileForUpdate, MissingAndLimit) {
  TempDir tmp;
  // An absent file reads as empty text, so a first save and an update can follow the same path.
  auto got = readEnvFileForUpdate(tmp / ".env");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "");

  // A run of "a" is no valid definition, yet it is returned: this function checks the size and
  // leaves decoding to others.
  WriteFile(tmp / "ok.env", std::string(1048576, 'a'));
  got = readEnvFileForUpdate(tmp / "ok.env");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 1048576u);

  WriteFile(tmp / "big.env", std::string(1048577, 'a'));
  EXPECT_THAT(readEnvFileForUpdate(tmp / "big.env"),
              HasErrorMessage("env file " + (tmp / "big.env") + " exceeds 1048576 bytes"));

  std::filesystem::create_directories(tmp / "dir.env");
  EXPECT_THAT(readEnvFileForUpdate(tmp / "dir.env"), HasErrorMessage(StartsWith("read env file: ")));
}

TEST(PreflightEnvTokenWrite, WritesNothing) {
  TempDir tmp;
  ASSERT_THAT(PreflightEnvTokenWrite(tmp / ".env", "blog", false), IsOk());
  EXPECT_FALSE(PathExists(tmp / ".env"));
  // The directory must be empty, not just free of .env, so a leftover temporary file would fail
  // the test too.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  WriteFile(tmp / ".env", "ROZAZEZ_RAZ_TOKEN_BLOG=old\n");
  EXPECT_THAT(PreflightEnvTokenWrite(tmp / ".env", "blog", false), HasError(ErrTargetTokenAlreadyExists));
  // With force the existing entry is no obstacle, but the preflight still leaves the old value in
  // place; only the save replaces it.
  ASSERT_THAT(PreflightEnvTokenWrite(tmp / ".env", "blog", true), IsOk());
  EXPECT_EQ(ReadFileText(tmp / ".env"), "ROZAZEZ_RAZ_TOKEN_BLOG=old\n");

  // The target name is checked here as in the save, so a bad name is reported before a write is
  // tried.
  EXPECT_THAT(PreflightEnvTokenWrite(tmp / ".env", "..", false), HasErrorMessage("target name \"..\" is invalid"));
}

}  // namespace
}  // namespace vira::config

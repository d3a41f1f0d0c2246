/*
 * Table-driven checks of the asset key rules: how a hash and an extension become a key, which
 * written keys are accepted, and which extensions and media types go together. Refusal rows pin
 * the exact message text as well as the ErrInvalidAssetKey identity, so rewording a message fails
 * them. The media type test also chains the functions, feeding a key built by ParseRequestKey back
 * through ParseKey. The tests touch no files and share only one constant hash.
 */
#include "asset/key.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vira::asset {
namespace {

// 64 lowercase hexadecimal characters, 2 from "ab" plus 62 zeros, so the length and digit rules
// hold and the shard prefix is "ab".
const std::string kHash = fmt::format("ab{}", std::string(62, '0'));

// The extension is forgiving, the hash strict. One leading dot is dropped and capitals are
// lowered, so ".PNG" ends as "png", but a hash starting with "AB" is refused. Lowering comes
// before the alphanumeric check: U+0130 becomes a plain "i" and passes as "ico", while U+00C9
// stays outside ASCII and fails. The form is checked before the allowed list, so "tar.gz" and
// "bmp" get different messages.
TEST(ParseRequestKeyTest, NormalisesOrRefuses) {
  struct Case {
    std::string name, hash, extension;
    std::string want_key;    // on success
    std::string want_error;  // otherwise
  };
  const Case cases[] = {
      {"plain", kHash, "png", "ab/" + kHash + ".png", ""},
      {"dotted capitals", kHash, ".PNG", "ab/" + kHash + ".png", ""},
      {"digits in extension", kHash, "woff2", "ab/" + kHash + ".woff2", ""},
      {"unicode lowering to ascii", kHash, "\u0130CO", "ab/" + kHash + ".ico", ""},
      {"two leading dots", kHash, "..png", "", "invalid asset key: extension must be alphanumeric"},
      {"empty extension", kHash, "", "", "invalid asset key: extension must be alphanumeric"},
      {"dot only", kHash, ".", "", "invalid asset key: extension must be alphanumeric"},
      {"inner dot", kHash, "tar.gz", "", "invalid asset key: extension must be alphanumeric"},
      {"non-ascii letter", kHash, "p\u00c9g", "", "invalid asset key: extension must be alphanumeric"},
      {"not allowed", kHash, "bmp", "", "invalid asset key: extension \"bmp\" is not allowed"},
      {"not allowed, quoted lowered", kHash, ".EXE", "", "invalid asset key: extension \"exe\" is not allowed"},
      {"upper-case hash", fmt::format("AB{}", std::string(62, '0')), "png", "",
       "invalid asset key: hash must be 64 lowercase hexadecimal characters"},
      {"63 digits", std::string(63, 'a'), "png", "",
       "invalid asset key: hash must be 64 lowercase hexadecimal characters"},
      {"65 digits", std::string(65, 'a'), "png", "",
       "invalid asset key: hash must be 64 lowercase hexadecimal characters"},
      {"non-hex digit", fmt::format("{}g", std::string(63, 'a')), "png", "",
       "invalid asset key: hash must be 64 lowercase hexadecimal characters"},
      {"hash checked before extension", std::string(10, 'a'), "bmp", "",
       "invalid asset key: hash must be 64 lowercase hexadecimal characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRequestKey(c.hash, c.extension);
    if (c.want_error.empty()) {
      // ASSERT leaves the whole test on failure, so got is not dereferenced without a value, and
      // later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Key, c.want_key);
      EXPECT_EQ(got->Hash, c.hash);
      // Takes what follows the last dot of the wanted key, so the ".PNG" row expects "png" and not
      // its raw input.
      EXPECT_EQ(got->Extension, c.want_key.substr(c.want_key.rfind('.') + 1));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_TRUE(Is(got.error(), ErrInvalidAssetKey));
    }
  }
}

// Unlike ParseRequestKey, nothing is normalised here: a ".PNG" ending is an error. A key of the
// right shape with a refused extension, such as "exe", gets its own message instead of the shape
// message.
TEST(ParseKeyTest, AcceptsOnlyTheWrittenForm) {
  struct Case {
    std::string name, key, want_error;  // empty want_error: accepted unchanged
  };
  const std::string expected = "invalid asset key: expected <hash-prefix>/<hash>.<extension>";
  const Case cases[] = {
      {"written form", "ab/" + kHash + ".jpeg", ""},
      {"prefix differs from hash", "cd/" + kHash + ".png", expected},
      {"upper-case extension", "ab/" + kHash + ".PNG", expected},
      {"upper-case hash", "AB/AB" + std::string(62, '0') + ".png", expected},
      {"backslash separator", "ab\\" + kHash + ".png", expected},
      {"no separator", "ab" + kHash + ".png", expected},
      {"empty extension", "ab/" + kHash + ".", expected},
      {"two extensions", "ab/" + kHash + ".tar.gz", expected},
      {"trailing newline", "ab/" + kHash + ".png\n", expected},
      {"leading slash", "/ab/" + kHash + ".png", expected},
      {"empty", "", expected},
      {"well formed, extension not allowed", "ab/" + kHash + ".exe", "invalid asset key: key is not normalized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseKey(c.key);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Key, c.key);
      EXPECT_EQ(got->Hash, kHash);
      // Fixed to the single accepted row; another accepted row with a different extension would
      // need its own expected value.
      EXPECT_EQ(got->Extension, "jpeg");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_TRUE(Is(got.error(), ErrInvalidAssetKey));
    }
  }
}

// Every accepted extension: its media type, and a key built for it parses back
// to itself.
TEST(ContentTypeForExtensionTest, FifteenExtensions) {
  const std::pair<std::string, std::string> table[] = {
      {"avif", "image/avif"}, {"webp", "image/webp"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"gif", "image/gif"},   {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},
      {"mp4", "video/mp4"},   {"webm", "video/webm"}, {"woff", "font/woff"},      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},    {"otf", "font/otf"},    {"pdf", "application/pdf"},
  };
  for (const auto& [ext, media_type] : table) {
    SCOPED_TRACE(ext);
    auto got = ContentTypeForExtension(ext);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, media_type);
    auto key = ParseRequestKey(kHash, ext);
    ASSERT_TRUE(key.has_value());
    // ParseKey takes only the written form, so success shows that ParseRequestKey already produced
    // it.
    auto again = ParseKey(key->Key);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->Key, key->Key);
  }
}

// An empty or double-dotted extension gets the "not allowed" message here, not the alphanumeric
// one of ParseRequestKey. Only one dot is stripped, so "..png" is quoted as ".png". The invalid
// byte 0xff is quoted as U+FFFD, which keeps the message valid UTF-8.
TEST(ContentTypeForExtensionTest, NormalisesOrRefuses) {
  struct Case {
    std::string extension, want, want_error;
  };
  const Case cases[] = {
      {".SVG", "image/svg+xml", ""},
      {"JPG", "image/jpeg", ""},
      {"exe", "", "invalid asset key: extension \"exe\" is not allowed"},
      {"", "", "invalid asset key: extension \"\" is not allowed"},
      {"..png", "", "invalid asset key: extension \".png\" is not allowed"},
      {"\xff", "", "invalid asset key: extension \"\xef\xbf\xbd\" is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    auto got = ContentTypeForExtension(c.extension);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_TRUE(Is(got.error(), ErrInvalidAssetKey));
    }
  }
}

// The one table of extensions that keys, manifests and garbage collection use.
TEST(AssetExtensionTest, AllowedSet) {
  for (const char* ext :
       {"avif", "webp", "png", "jpg", "jpeg", "gif", "svg", "ico", "mp4", "webm", "woff", "woff2", "ttf", "otf", "pdf"})
    EXPECT_TRUE(IsAllowedExtension(ext)) << ext;
  // The lookup is exact: "PNG" and ".png" are refused, so callers must lower and strip first.
  // "jpe" guards against matching a mere prefix of "jpeg".
  for (const char* ext : {"", "PNG", ".png", "exe", "html", "jpe"}) EXPECT_FALSE(IsAllowedExtension(ext)) << ext;
}

}  // namespace
}  // namespace vira::asset

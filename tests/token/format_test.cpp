// Names, permissions, IDs and secrets.
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "token/token.h"

namespace vira::token {
namespace {

// The cases fix which complaint wins when a name breaks several rules. A name of nothing but
// whitespace, Unicode spaces included, is reported as missing, not as surrounded by whitespace,
// and "ci\n" is reported for its whitespace although a newline is also a control character.
TEST(ValidateName, Rules) {
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  // The NUL case passes its length, 3, because building the string from the bare literal would
  // stop at the NUL and leave just "a".
  const Case cases[] = {
      {"ci", ""},
      {"deploy\tbot", ""},  // a tab inside is fine
      {"caf\xc3\xa9 bot", ""},
      {"", "invalid token name: name is required"},
      {" \t ", "invalid token name: name is required"},
      {"\xe3\x80\x80", "invalid token name: name is required"},  // ideographic space
      {" ci", "invalid token name: surrounding whitespace is not allowed"},
      {"ci\n", "invalid token name: surrounding whitespace is not allowed"},
      {"ci\xc2\xa0", "invalid token name: surrounding whitespace is not allowed"},  // no-break space
      {"a\nb", "invalid token name: control characters are not allowed"},
      {"a\rb", "invalid token name: control characters are not allowed"},
      {std::string("a\0b", 3), "invalid token name: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    auto r = ValidateName(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Stops the whole test on an accepted name, since the next lines need an error to read.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(Is(r.error(), ErrInvalidTokenName));
    }
  }
}

TEST(ParsePermission, OnlyTheTwoExactWords) {
  EXPECT_EQ(ParsePermission("deploy").value(), kDeploy);
  EXPECT_EQ(ParsePermission("admin").value(), kAdmin);
  for (const char* text : {"Admin", "DEPLOY", "", "admin ", "root"}) {
    SCOPED_TRACE(text);
    auto p = ParsePermission(text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid token permission: must be deploy or admin");
    EXPECT_TRUE(Is(p.error(), ErrInvalidTokenPermission));
    // A Permission can be built from any text, so Valid() must turn down the same words that the
    // parser does.
    EXPECT_FALSE(Permission(text).Valid());
  }
}

TEST(Formats, GeneratedValuesPassTheirChecks) {
  // IDs and secrets share one set, so each insert also proves that the value differs from
  // everything generated in earlier rounds.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = GenerateID().value();
    std::string secret = GenerateSecret().value();
    EXPECT_TRUE(ValidID(id)) << id;
    // "tok_" is 4 characters and the hexadecimal digits are 32, which makes 36.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(ValidSecretFormat(secret)) << secret;
    // The prefix takes 4 characters and the encoded part 43, which makes 47.
    EXPECT_EQ(secret.size(), 47u);
    EXPECT_TRUE(secret.starts_with(kSecretPrefix));
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(seen.insert(secret).second);
  }
}

TEST(Formats, Checks) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn-_0";  // 43 characters
  ASSERT_EQ(b64.size(), 43u);
  struct Case {
    std::string text;
    bool id, secret;
  };
  // Near misses change one property at a time: substr(1) + "+" is 42 + 1 = 43 characters, so the
  // length is right and just the alphabet can reject it.
  const Case cases[] = {
      {"tok_" + hex32, true, false},
      {"tok_" + hex32 + "0", false, false},
      {"tok_" + hex32.substr(1), false, false},
      {"tok_0123456789ABCDEF0123456789abcdef", false, false},
      {"TOK_" + hex32, false, false},
      {hex32, false, false},
      {std::string(kSecretPrefix) + b64, false, true},
      {std::string(kSecretPrefix) + b64 + "A", false, false},
      {std::string(kSecretPrefix) + b64.substr(1), false, false},
      {std::string(kSecretPrefix) + b64.substr(1) + "+", false, false},
      {std::string(kSecretPrefix) + b64.substr(1) + "=", false, false},
      {"abc_" + b64, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both checks run on every text, so an ID must also fail as a secret and the reverse.
    EXPECT_EQ(ValidID(c.text), c.id);
    EXPECT_EQ(ValidSecretFormat(c.text), c.secret);
  }
}

// The input has no secret prefix, so the digest matches only if the text is hashed as given.
TEST(Formats, HashIsSha256OfTheWholeText) {
  EXPECT_EQ(HexEncode(HashSecret("abc")), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

}  // namespace
}  // namespace vira::token

// Authenticated encryption, base64url decoding and Unicode trimming.
#include <gtest/gtest.h>

#include "base/aead.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace vira {
namespace {

// A sealed text is the nonce, the ciphertext and the tag in one string; each case below changes
// one input of a call that works.
TEST(Aead, OpensOnlyWithTheSameKeyAadAndBytes) {
  AeadKey key{};
  key[0] = 1;
  // Differs from key in byte 31 alone, just as next differs from nonce in byte 11.
  AeadKey other = key;
  other[31] = 2;
  AeadNonce nonce{};
  nonce[0] = 7;
  AeadNonce next = nonce;
  next[11] = 1;
  const std::string sealed = AeadSeal(key, nonce, "vir_secret", "tok_1").value();
  // Nonce, text and tag: 38 bytes.
  EXPECT_EQ(sealed.size(), 12 + 10 + 16u);
  EXPECT_EQ(sealed.find("vir_secret"), std::string::npos);
  // The nonce travels in front, which is why AeadOpen takes none.
  EXPECT_EQ(sealed.substr(0, 12), std::string(nonce.begin(), nonce.end()));
  // The first 12 bytes differ anyway, so the comparison starts after them.
  EXPECT_NE(AeadSeal(key, next, "vir_secret", "tok_1").value().substr(12), sealed.substr(12));
  EXPECT_EQ(AeadOpen(key, sealed, "tok_1").value(), "vir_secret");

  std::string flipped = sealed;
  // Index 14 is the third byte of ciphertext.
  flipped[14] ^= 1;
  struct Case {
    const char* name;
    const AeadKey& key;
    std::string sealed;
    std::string aad;
  };
  // The 27 bytes of the last case are one fewer than nonce and tag need together.
  const Case cases[] = {
      {"other key", other, sealed, "tok_1"},
      {"other aad", key, sealed, "tok_2"},
      {"flipped bit", key, flipped, "tok_1"},
      {"truncated", key, sealed.substr(0, sealed.size() - 1), "tok_1"},
      {"too short", key, sealed.substr(0, 27), "tok_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AeadOpen(c.key, c.sealed, c.aad);
    ASSERT_FALSE(opened);
    // One message for all cases, so a caller cannot tell which input was wrong.
    EXPECT_EQ(opened.error().message(), "message authentication failed");
  }
}

TEST(Base64URLDecode, ReversesTheEncodingAndRefusesOtherTexts) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00\x01"}) {
    std::string text = Base64URLEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    auto back = Base64URLDecode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  }
  // Padding, a lone character with too few bits for a byte, leftover bits that are not zero ("Zg"
  // is the proper form of "Zh"), the + and / of the other alphabet, and a foreign character.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm+v", "Zm/v", "Zm9v!"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split because a hex escape would swallow a following letter such as a.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\xa0"
       "a b\xe3\x80\x80",
       "a b"},
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // zero-width space is not white space
      {"a\xff ", "a\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
}

}  // namespace
}  // namespace vira

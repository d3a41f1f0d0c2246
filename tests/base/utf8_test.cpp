#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vira {
namespace {

// Each sequence at the start of a longer text too: only the first sequence
// counts, whatever follows it.
TEST(UTF8, ValidSequencesAndTheirCodePoints) {
  struct Case {
    std::string bytes;
    size_t length;
    char32_t rune;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"a", 1, U'a'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},  // the smallest two-byte form
      {"\xC3\xA9", 2, 0xE9},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},  // the smallest three-byte form
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xED\x9F\xBF", 3, 0xD7FF},  // just below the surrogates
      {"\xEE\x80\x80", 3, 0xE000},  // just above them
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},  // the smallest four-byte form
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},  // the largest code point
  };
  for (const Case& c : cases) {
    for (const std::string& tail : {std::string(), std::string("x"), std::string("\xFF"), std::string("\xC3\xA9")}) {
      const std::string text = c.bytes + tail;
      SCOPED_TRACE(testing::PrintToString(text));
      ASSERT_EQ(ValidUTF8SequenceLength(text), c.length);
      EXPECT_EQ(DecodeUTF8(text, c.length), c.rune);
    }
    EXPECT_TRUE(ValidUTF8(c.bytes));
  }
}

TEST(UTF8, InvalidSequences) {
  const std::pair<const char*, std::string> cases[] = {
      {"lone continuation byte", "\x80"},
      {"last continuation byte", "\xBF"},
      {"overlong NUL", "\xC0\x80"},
      {"overlong two-byte", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x9F\xBF"},
      {"overlong three-byte NUL", "\xE0\x80\x80"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
      {"first surrogate", "\xED\xA0\x80"},
      {"last surrogate", "\xED\xBF\xBF"},
      {"surrogate pair in CESU form", "\xED\xA0\xBD\xED\xB8\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte F8", "\xF8\x88\x80\x80\x80"},
      {"byte FE", "\xFE"},
      {"byte FF", "\xFF"},
      {"two-byte cut short", "\xC3"},
      {"three-byte cut short", "\xE2\x82"},
      {"four-byte cut short", "\xF0\x9F\x98"},
      {"ASCII where a continuation belongs",
       "\xC3"
       "A"},
      {"lead byte where a continuation belongs", "\xE2\xC3\xA9"},
      {"continuation missing in the middle",
       "\xF0\x9F"
       "A\x80"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ValidUTF8SequenceLength(bytes), 0u);
    EXPECT_FALSE(ValidUTF8(bytes));
    EXPECT_FALSE(ValidUTF8("ok " + bytes + " ok"));
  }
}

TEST(UTF8, WholeTexts) {
  EXPECT_EQ(ValidUTF8SequenceLength(""), 0u);  // no sequence at all
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain ASCII"));
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_TRUE(ValidUTF8(std::string("a\0b", 3)));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));  // the text ends inside a sequence
  EXPECT_FALSE(ValidUTF8("\xC3\xA9\xA9"));
}

// Valid sequences come whole with their code point; every byte of anything
// else comes alone, marked invalid.
TEST(UTF8, ForEachRuneSplitsIntoCharactersAndStrayBytes) {
  const std::string text =
      "a\xC3\xA9"
      "\xFF"
      "\xED\xA0\x80"  // a surrogate: three stray bytes
      "\xF0\x9F\x98\x80"
      "\xE2\x82"  // cut short by the next character
      "z";
  std::vector<std::pair<std::string, char32_t>> got;
  ForEachRune(text, [&](std::string_view bytes, char32_t rune) { got.emplace_back(bytes, rune); });
  const std::vector<std::pair<std::string, char32_t>> want = {
      {"a", U'a'},
      {"\xC3\xA9", 0xE9},
      {"\xFF", kInvalidRune},
      {"\xED", kInvalidRune},
      {"\xA0", kInvalidRune},
      {"\x80", kInvalidRune},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xE2", kInvalidRune},
      {"\x82", kInvalidRune},
      {"z", U'z'},
  };
  EXPECT_EQ(got, want);

  bool called = false;
  ForEachRune("", [&](std::string_view, char32_t) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vira

/*
 * Drives MultipartReader over whole bodies and compares what comes out with an expected
 * transcript. Transcript opens a reader, takes parts until NextPart gives null or an error, and
 * drains each one, so framing, headers, content and the final outcome end up in one string. Most
 * bodies run under several read patterns, since a delimiter can be cut at any byte by the way the
 * input arrives. The remaining tests call the reader directly for limits, skipped content, errors
 * of the body itself and the boundary's own syntax.
 */
#include "mime/multipart.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testing/multipart.h"

namespace vira::mime {
namespace {

using vira::testing::ChunkedReader;
using vira::testing::FailingReader;
using vira::testing::kBoundary;
using vira::testing::kReadPatterns;

// Writes "@" for the boundary so the cases stay readable.
std::string WithBoundary(std::string_view text) {
  // Since each "@" is replaced, a case cannot hold a literal one. Expected texts go through here
  // too, because a near-delimiter can be part of the content.
  std::string out;
  for (char c : text) {
    if (c == '@') {
      out += kBoundary;
    } else {
      out += c;
    }
  }
  return out;
}

// Every part as "[name:value;...]" and its content, then "$" at the clean end
// or "!" and the error message.
std::string Transcript(Reader& body) {
  auto reader = MultipartReader::Open(body, kBoundary);
  if (!reader) return "open failed: " + reader.error().message();
  std::string out;
  for (;;) {
    auto part = (*reader)->NextPart();
    // What was collected before the failure is kept in front of the "!", so a case also fixes how
    // much content is delivered before the error.
    if (!part) return out + "!" + part.error().message();
    // A null part without an error is the clean end: the close delimiter was found.
    if (!*part) return out + "$";
    out += "[";
    for (const auto& [name, value] : (*part)->headers()) out += name + ":" + value + ";";
    out += "]";
    char buf[1000];
    for (;;) {
      auto n = (*part)->Read(buf);
      if (!n) return out + "!" + n.error().message();
      // Zero bytes mean the end of this part, not of the body, so the outer loop goes on to the
      // next part.
      if (*n == 0) break;
      out.append(buf, *n);
    }
  }
}

// Each pattern needs a fresh ChunkedReader, as the one before has been consumed. The same
// transcript is expected from each, so the result may not depend on where the input was split.
void ExpectSameUnderEveryPattern(const std::string& body, const std::string& want) {
  for (const auto& pattern : kReadPatterns) {
    SCOPED_TRACE(pattern.name);
    ChunkedReader reader(body, pattern.chunk, pattern.seed);
    EXPECT_EQ(Transcript(reader), want);
  }
}

// Begins with the "!" that Transcript puts before an error, so it can be appended directly to the
// content expected before it.
constexpr std::string_view kEndedEarly = "!multipart: body ended before the close delimiter";

TEST(MultipartReaderTest, Framing) {
  const std::string ended_early(kEndedEarly);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The CR LF before a delimiter belongs to the delimiter: "line\r\n\r\n--@--" yields "line\r\n",
  // with only the second pair taken away. After the boundary only blanks and a line end, or "--",
  // make a delimiter; "\r\n--@x" is content, and so is "\r\n--@" when the body stops there. A
  // folded header line is joined to the one before with a single blank, so "two", "  lines " and
  // "\t more" become "two lines more".
  const Case cases[] = {
      {"one part, no preamble", "--@\r\nA: 1\r\n\r\nhello\r\n--@--\r\n", "[A:1;]hello$"},
      {"preamble and epilogue are ignored",
       "junk\r\nmore--@ junk\r\n--@\r\nA: 1\r\n\r\nx\r\n--@--\r\nepilogue\r\n--@\r\nB: 2\r\n\r\n", "[A:1;]x$"},
      {"empty parts", "--@\r\nA: 1\r\n\r\n\r\n--@\r\n\r\n\r\n--@--", "[A:1;][]$"},
      {"no parts at all", "--@--\r\n", "$"},
      {"a boundary that does not begin a line is preamble", "x--@\r\n\r\ny\r\n--@--", "$"},
      {"boundary followed by other text is content", "--@\r\n\r\na\r\n--@x\r\n--@-x\r\n--@ \tz\r\n--@\r\n\r\n\r\n--@--",
       "[]a\r\n--@x\r\n--@-x\r\n--@ \tz[]$"},
      {"prefixes of the delimiter are content", "--@\r\n\r\n\r\n-\r\n--\r\n--b0und\r\r\n--@--",
       "[]\r\n-\r\n--\r\n--b0und\r$"},
      {"content ending in CR LF keeps it", "--@\r\n\r\nline\r\n\r\n--@--", "[]line\r\n$"},
      {"LF alone does not end a part", "--@\r\n\r\nx\n--@\n--@--", "[]x\n--@\n--@--" + ended_early},
      {"blanks after the boundary", "--@ \t \r\nA: 1\r\n\r\nx\r\n--@\t\r\n\r\ny\r\n--@--  \r\n", "[A:1;]x[]y$"},
      {"1024 blanks after the boundary", "--@" + std::string(1024, ' ') + "\r\n\r\nx\r\n--@--", "[]x$"},
      {"1025 blanks after the boundary", "--@" + std::string(1025, ' ') + "\r\n\r\nx\r\n--@--",
       "!multipart: delimiter line too long"},
      {"headers with LF alone, folding and empty values",
       "--@\r\nA: 1\nB:  two\r\n  lines \r\n\t more\r\nC:\r\n\nbody\r\n--@--", "[A:1;B:two lines more;C:;]body$"},
      {"missing close delimiter", "--@\r\n\r\nhello", "[]hello" + ended_early},
      {"body ends with a boundary and no line end", "--@\r\n\r\nhello\r\n--@", "[]hello\r\n--@" + ended_early},
      {"body ends with a boundary and blanks", "--@\r\n\r\nhello\r\n--@  ", "[]hello\r\n--@  " + ended_early},
      {"body ends with a boundary and one dash", "--@\r\n\r\nhi\r\n--@-", "[]hi\r\n--@-" + ended_early},
      {"body ends inside part headers", "--@\r\nA: 1\r\n", "!multipart: body ended inside part headers"},
      {"body ends inside the first boundary", "--b0und", ended_early},
      {"empty body", "", ended_early},
      {"header line without colon", "--@\r\nno colon\r\n\r\nx\r\n--@--", "!multipart: malformed part header"},
      {"blank before the colon", "--@\r\nA : 1\r\n\r\nx\r\n--@--", "!multipart: malformed part header"},
      {"continuation without a field", "--@\r\n A: 1\r\n\r\nx\r\n--@--", "!multipart: malformed part header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameUnderEveryPattern(WithBoundary(c.body), WithBoundary(c.want));
  }
}

TEST(MultipartReaderTest, HeaderLimits) {
  // The headers bring their own line ends; the CR LF added after them is the empty line that
  // closes the block, and "x" is the content.
  auto body_with_headers = [](const std::string& headers) {
    return WithBoundary("--@\r\n" + headers + "\r\nx\r\n--@--");
  };
  // "X: " + value + CRLF, then the empty line: value + 7 bytes in all.
  std::string at_limit = "X: " + std::string(MultipartReader::kMaxPartHeaderBytes - 7, 'v') + "\r\n";
  // One byte longer than the block above, so the two cases sit on either side of the limit.
  std::string over_limit = "X: " + std::string(MultipartReader::kMaxPartHeaderBytes - 6, 'v') + "\r\n";
  std::string many;
  // The fields share one name, so the limit counts header lines and not distinct names.
  for (size_t i = 0; i < MultipartReader::kMaxPartHeaders; ++i) many += "H: " + std::to_string(i) + "\r\n";

  struct Case {
    const char* name;
    std::string headers;
    std::string want_error;  // empty: the part is read
  };
  const Case cases[] = {
      {"header block at the byte limit", at_limit, ""},
      {"header block one byte over", over_limit, "multipart: part header too large"},
      {"header line that never ends", std::string(70000, 'h'), "multipart: part header too large"},
      {"fields at the count limit", many, ""},
      {"one field more", many + "H: last\r\n", "multipart: too many part headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& pattern : {kReadPatterns[0], kReadPatterns[3]}) {
      ChunkedReader body(body_with_headers(c.headers), pattern.chunk, pattern.seed);
      auto reader = MultipartReader::Open(body, kBoundary);
      ASSERT_TRUE(reader);
      auto part = (*reader)->NextPart();
      if (c.want_error.empty()) {
        ASSERT_TRUE(part) << part.error().message();
        ASSERT_NE(*part, nullptr);
        // Reading the content is not needed here: NextPart has parsed the whole header block by
        // the time it returns a part.
        EXPECT_FALSE((*part)->headers().empty());
      } else {
        ASSERT_FALSE(part);
        EXPECT_EQ(part.error().message(), c.want_error);
      }
    }
  }
}

// A large part full of near-delimiters streams through unchanged.
TEST(MultipartReaderTest, LargeContentWithNearDelimiters) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // The whole boundary ends in 'y', which appears nowhere else, so the only
  // full boundaries in the content are those followed by 'x'.
  const std::string almost[] = {"\r\n--b0und'ar", "\r\n--" + std::string(kBoundary) + "x", "\r\n", "\r", "\r\n-",
                                "--b0und'ar"};
  std::string content;
  while (content.size() < 300000) {
    // About one draw in four adds a whole near-delimiter, the others at most a single byte, so
    // broken delimiters meet each other and random bytes in many combinations.
    if (random() % 4 == 0) {
      content += almost[random() % std::size(almost)];
    } else if (char c = static_cast<char>(random() % 256); c != 'y') {
      content += c;
    }
  }
  std::string body = vira::testing::FormBody({{"archive", "application/gzip", content}, {"tail", "", "end"}});
  // The second part was given no content type, and its transcript accordingly has no Content-Type
  // header.
  std::string want = "[Content-Disposition:form-data; name=\"archive\";Content-Type:application/gzip;]" + content +
                     "[Content-Disposition:form-data; name=\"tail\";]end$";
  ExpectSameUnderEveryPattern(body, want);
}

TEST(MultipartReaderTest, NextPartSkipsTheUnreadRest) {
  std::string body = vira::testing::FormBody({{"a", "", std::string(100000, 'a')}, {"b", "", "bee"}});
  for (const auto& pattern : kReadPatterns) {
    SCOPED_TRACE(pattern.name);
    ChunkedReader chunked(body, pattern.chunk, pattern.seed);
    auto reader = MultipartReader::Open(chunked, kBoundary);
    ASSERT_TRUE(reader);
    auto first = (*reader)->NextPart();
    ASSERT_TRUE(first && *first);
    // Three bytes at most are taken from the 100000, so the following NextPart has to pass over
    // nearly the whole part to find the next delimiter.
    char buf[3];
    ASSERT_TRUE((*first)->Read(buf));
    auto second = (*reader)->NextPart();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Header("content-DISPOSITION"), "form-data; name=\"b\"");
    // Longer than the content on purpose: ReadFull then stops at the end of the part, and n tells
    // how much of the buffer counts.
    std::string content(10, '\0');
    auto n = ReadFull(**second, content);
    ASSERT_TRUE(n);
    EXPECT_EQ(content.substr(0, *n), "bee");
    auto end = (*reader)->NextPart();
    ASSERT_TRUE(end);
    // Success with a null part, as opposed to an error, marks the end of the body.
    EXPECT_EQ(*end, nullptr);
  }
}

// The body's own error comes out unchanged after the content before it, and
// stays the answer to every later call.
TEST(MultipartReaderTest, BodyErrorIsPassedOnAndFinal) {
  const Error broken = Error::Sentinel("connection reset");
  FailingReader body(WithBoundary("--@\r\nA: 1\r\n\r\npartial content"), broken);
  auto reader = MultipartReader::Open(body, kBoundary);
  ASSERT_TRUE(reader);
  auto part = (*reader)->NextPart();
  ASSERT_TRUE(part && *part);
  std::string content(100, '\0');
  // There is room for 100 bytes but 15 arrive: a read hands out the content it has and leaves the
  // error for the next call.
  auto n = (*part)->Read(content);
  ASSERT_TRUE(n);
  EXPECT_EQ(content.substr(0, *n), "partial content");
  auto failed = (*part)->Read(content);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(broken));
  // Both Discard and NextPart have to repeat the error. If either reported success, a caller that
  // skips the rest of a part would take a broken body for a complete one.
  auto discard = (*part)->Discard();
  ASSERT_FALSE(discard);
  EXPECT_TRUE(discard.error().SameAs(broken));
  auto next = (*reader)->NextPart();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().SameAs(broken));
}

TEST(MultipartReaderTest, Boundary) {
  struct Case {
    std::string boundary;
    std::string want_error;
  };
  // A boundary may have 1 to 70 characters. A space is accepted inside but not at the end, where
  // it could not be told from the blanks allowed after a boundary.
  const Case cases[] = {
      {"simple", ""},
      {std::string(70, 'x'), ""},
      {"all of '()+_,-./:=? and space inside", ""},
      {"", "multipart: missing boundary"},
      {std::string(71, 'x'), "multipart: invalid boundary"},
      {"ends in a space ", "multipart: invalid boundary"},
      {"semi;colon", "multipart: invalid boundary"},
      {"quote\"", "multipart: invalid boundary"},
      {"new\r\nline", "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boundary);
    StringReader body("--" + c.boundary + "\r\n\r\nx\r\n--" + c.boundary + "--");
    // A bad boundary is refused by Open itself, before a part is asked for.
    auto reader = MultipartReader::Open(body, c.boundary);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().message();
    // Accepting the boundary is not enough; it must also be found in the body, punctuation and
    // spaces included.
    auto part = (*reader)->NextPart();
    ASSERT_TRUE(part && *part);
  }
}

}  // namespace
}  // namespace vira::mime

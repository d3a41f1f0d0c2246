// The readers that bound a stream: LimitReader fails past its limit,
// CappedReader ends there, ContextReader stops on cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_readers.h"
#include "base/context.h"
#include "base/limit_reader.h"
#include "testing/matchers.h"
#include "testing/readers.h"

namespace vira {
namespace {

using ::testing::Not;
using vira::testing::HasError;
using vira::testing::IsOk;
using vira::testing::SteeredReader;

const Error kTooLong = Error::Sentinel("body too long");
const Error kBroken = Error::Sentinel("connection reset");

struct Drained {
  std::string bytes;         // delivered before the end or the failure
  std::optional<Error> err;  // the failure, if any
};

// Reads r with a buffer of `buffer` bytes until the end or the first failure.
Drained Drain(Reader& r, size_t buffer) {
  Drained out;
  std::string buf(buffer, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
}

// A stream of exactly `limit` bytes ends cleanly however it is read; one
// byte more fails at the read that meets it, and that read's bytes are
// dropped.
TEST(LimitReader, EndsAtTheLimitAndFailsPastIt) {
  struct Case {
    const char* name;
    std::string content;
    int64_t limit;
    size_t source_chunk, buffer;
    std::string delivered;
    bool fails;
  };
  const Case cases[] = {
      {"empty, limit 0", "", 0, 100, 100, "", false},
      {"below the limit", "abc", 5, 100, 100, "abc", false},
      {"exactly the limit in one read", "abcde", 5, 100, 100, "abcde", false},
      {"exactly the limit, byte by byte", "abcde", 5, 1, 100, "abcde", false},
      {"exactly the limit, buffer of the limit", "abcde", 5, 100, 5, "abcde", false},
      {"one byte over, limit 0", "x", 0, 100, 100, "", true},
      {"one byte over in one read", "abcdef", 5, 100, 100, "", true},
      {"one byte over, byte by byte", "abcdef", 5, 1, 100, "abcde", true},
      {"one byte over, buffer of the limit", "abcdef", 5, 100, 5, "abcde", true},
      {"over within a read of two", "abcdefgh", 5, 2, 100, "abcd", true},
      {"far over", std::string(1000, 'z'), 10, 3, 4, "zzzzzzzzz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteeredReader source(c.content, {}, c.source_chunk);
    LimitReader limited(source, c.limit, kTooLong);
    Drained got = Drain(limited, c.buffer);
    EXPECT_EQ(got.bytes, c.delivered);
    if (!c.fails) {
      EXPECT_FALSE(got.err.has_value()) << got.err->message();
      EXPECT_EQ(limited.left(), c.limit - static_cast<int64_t>(c.content.size()));
      continue;
    }
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(got.err->SameAs(kTooLong)) << got.err->message();
    EXPECT_LT(limited.left(), 0);
    // Every later read fails the same way.
    char more[8];
    EXPECT_THAT(limited.Read(more), HasError(kTooLong));
    EXPECT_THAT(limited.Read(more), HasError(kTooLong));
  }
}

// CappedReader never reads its source beyond the cap, so the rest is still
// there for whoever reads next; a cap one above what a caller accepts tells
// "exactly at the limit" (the count equals it) from "more" (the count is
// above it).
TEST(CappedReader, EndsAtTheCapWithoutReadingFurther) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t cap;
    size_t source_chunk, buffer;
  };
  const Case cases[] = {
      {"cap 0", "abc", 0, 100, 100},
      {"empty source", "", 4, 100, 100},
      {"shorter than the cap", "abc", 4, 100, 100},
      {"exactly the cap", "abcd", 4, 100, 100},
      {"one byte over the cap", "abcde", 4, 100, 100},
      {"far over the cap", std::string(100, 'q'), 4, 100, 100},
      {"over the cap, byte by byte", "abcdefgh", 4, 1, 100},
      {"over the cap, reads of three", "abcdefgh", 4, 3, 3},
      {"over the cap, one-byte buffer", "abcdefgh", 4, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteeredReader source(c.content, {}, c.source_chunk);
    CappedReader capped(source, c.cap);
    Drained got = Drain(capped, c.buffer);
    EXPECT_FALSE(got.err.has_value());
    const std::string within = c.content.substr(0, std::min<size_t>(c.content.size(), c.cap));
    EXPECT_EQ(got.bytes, within);
    EXPECT_EQ(source.offset(), within.size());
    // Still at the end when asked again.
    char more[8];
    auto again = capped.Read(more);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(Drain(source, 100).bytes, c.content.substr(within.size()));
  }
}

// A failure of the source comes through as it is, after the bytes read
// before it.
TEST(BoundedReaders, SourceFailurePassesUnchanged) {
  const auto break_at_3 = [](size_t offset) -> std::optional<Error> {
    if (offset >= 3) return kBroken;
    return std::nullopt;
  };
  SteeredReader limited_source("abcdef", break_at_3, 2), capped_source("abcdef", break_at_3, 2);
  LimitReader limited(limited_source, 100, kTooLong);
  CappedReader capped(capped_source, 5);
  for (const auto& [name, reader] :
       {std::pair<const char*, Reader*>{"LimitReader", &limited}, {"CappedReader", &capped}}) {
    SCOPED_TRACE(name);
    Drained got = Drain(*reader, 100);
    EXPECT_EQ(got.bytes, "abcd");
    ASSERT_TRUE(got.err.has_value());
    EXPECT_TRUE(got.err->SameAs(kBroken)) << got.err->message();
  }
}

// A done context fails the read with its own error and leaves the source
// unread.
TEST(ContextReader, StopsWhenTheContextIsDone) {
  {
    ContextSource source_ctx(Context::Background());
    SteeredReader source("abcdef", {}, 2);
    ContextReader reader(source_ctx.context(), source);
    char buf[8];
    auto first = reader.Read(buf);
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ(std::string(buf, *first), "ab");
    source_ctx.Cancel();
    EXPECT_THAT(reader.Read(buf), HasError(ErrCanceled));
    EXPECT_THAT(reader.Read(buf), HasError(ErrCanceled));
    EXPECT_EQ(source.reads(), 1u);
  }
  {
    ContextSource expired(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
    SteeredReader source("abcdef");
    ContextReader reader(expired.context(), source);
    char buf[8];
    EXPECT_THAT(reader.Read(buf), HasError(ErrDeadlineExceeded));
    EXPECT_THAT(reader.Read(buf), Not(HasError(ErrCanceled)));
    EXPECT_EQ(source.reads(), 0u);
  }
}

}  // namespace
}  // namespace vira

/*
 * Builds errors in layers and searches them from the outside, then checks contexts, scope guards
 * and the text encoders. A cause handed to Errorf or Join adds its text to the message and stays
 * reachable, so Is finds a sentinel and As a typed detail below any wrapping used here. Contexts
 * form a chain from parent to child, and the tests end the parent while watching the child.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/scope_exit.h"

namespace vira {
namespace {

const Error kSentinel = Error::Sentinel("thing not found");

// The detail attached to an error. As looks it up by this C++ type, not by the message.
struct LimitKind {
  std::string resource;
};

TEST(Error, SentinelIsFoundThroughWrapsAndJoins) {
  // The inner call yields "decode: thing not found", and the outer one puts "load x: " before it.
  Error wrapped = Errorf("load {}: {}", "x", Errorf("decode: {}", kSentinel));
  EXPECT_EQ(wrapped.message(), "load x: decode: thing not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("thing not found")));  // identity, not text

  // The sentinel sits in the second joined error, two wraps down, so the search must go past the
  // first branch.
  Error joined = Error::Join({Error("first"), wrapped});
  EXPECT_EQ(joined.message(), "first\nload x: decode: thing not found");
  EXPECT_TRUE(Is(joined, kSentinel));
}

TEST(Error, KindIsFoundThroughWraps) {
  Error kind = Error::Kind(LimitKind{"entries"}, "too many entries");
  Error wrapped = Errorf("{}: extract", kind);  // cause first works too
  ASSERT_NE(As<LimitKind>(wrapped), nullptr);
  EXPECT_EQ(As<LimitKind>(wrapped)->resource, "entries");
  EXPECT_EQ(As<LimitKind>(Error("plain")), nullptr);
}

TEST(Error, TryAndCheckPropagate) {
  auto fails = []() -> Result<int> { return Failf("bad {}", 1); };
  auto uses = [&]() -> Result<int> {
    // On failure this returns the error from the lambda, so v + 1 is not reached; the message
    // arrives as "bad 1" with nothing added.
    VIRA_TRY(int v, fails());
    return v + 1;
  };
  ASSERT_FALSE(uses());
  EXPECT_EQ(uses().error().message(), "bad 1");
}

TEST(Context, CancelAndDeadlinePropagateToChildren) {
  EXPECT_FALSE(Context::Background().Err());
  ContextSource parent(Context::Background());
  ContextSource child(parent.context());
  EXPECT_FALSE(child.context().Err());
  parent.Cancel();
  ASSERT_TRUE(child.context().Err());
  EXPECT_TRUE(Is(*child.context().Err(), ErrCanceled));
  EXPECT_TRUE(child.context().StopToken().stop_requested());

  // The child has no deadline of its own. WaitFor returns true because the parent's 20 ms run out;
  // the five seconds are just an upper limit.
  auto timed = ContextSource::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  ContextSource under(timed.context());
  EXPECT_TRUE(under.context().WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(Is(*under.context().Err(), ErrDeadlineExceeded));
  EXPECT_EQ(under.context().Err()->message(), "context deadline exceeded");
}

TEST(Context, WaitForWakesOnCancel) {
  ContextSource src(Context::Background());
  // The sleep makes it likely that the main thread is already waiting. If the cancellation comes
  // first, WaitFor must return true all the same.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    src.Cancel();
  });
  EXPECT_TRUE(src.context().WaitFor(std::chrono::seconds(10)));
  t.join();
}

TEST(ScopeExit, RunsUnlessCancelled) {
  int runs = 0;
  {
    // The steps of 1 and 10 tell the guards apart: 11 would mean that the cancelled one ran too, 0
    // that neither did.
    ScopeExit a = [&] { ++runs; };
    ScopeExit b = [&] { runs += 10; };
    b.Cancel();
  }
  EXPECT_EQ(runs, 1);
}

TEST(Encoding, QuoteAndBase64) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01\xff\xc3\xa9"), "\"a\\\"b\\\\c\\n\\x01\\xff\xc3\xa9\"");
  EXPECT_EQ(FormatList({"frobnicate", "now"}), "[frobnicate now]");
  // The first two six-bit groups are 62 and 63, where this alphabet has - and _ instead of + and
  // /. The fourth byte is left over and gives two characters without padding.
  const unsigned char bytes[] = {0xfb, 0xff, 0x01, 0x02};
  EXPECT_EQ(Base64URLEncode(bytes), "-_8BAg");
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab", 2)), "01ab");
}

// What a terminal would obey (ESC, BEL, CR, DEL, the C1 controls, which some
// read as CSI) comes out as escapes; printable text, quotes and non-ASCII
// letters stay as they are.
TEST(Encoding, EscapeControlsAndQuoteLeaveNothingATerminalObeys) {
  const struct {
    std::string_view in, escaped, quoted;
  } cases[] = {
      {"plain \"text\" \xc3\xa9", "plain \"text\" \xc3\xa9", "\"plain \\\"text\\\" \xc3\xa9\""},
      {"\x1b]0;PWNED\x07\x1b[2J", "\\x1b]0;PWNED\\a\\x1b[2J", "\"\\x1b]0;PWNED\\a\\x1b[2J\""},
      {"a\rb\x7f\\", "a\\rb\\x7f\\\\", "\"a\\rb\\x7f\\\\\""},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\u009b31m \\u0085", "\"\\u009b31m \\u0085\""},
      {"\xff\xc2", "\\xff\\xc2", "\"\\xff\\xc2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeControls(c.in), c.escaped);
    EXPECT_EQ(Quote(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace vira

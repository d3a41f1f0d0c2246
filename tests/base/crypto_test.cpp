// SHA-256 and the one cancellable hashing copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/hash_copy.h"
#include "base/io.h"
#include "testing/readers.h"

namespace vira {
namespace {

// Each vector is hashed twice, in one call and in pieces, so a fault in carrying partial blocks
// between calls shows up as a difference.
TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Cut to ten characters, or a failure would print the million-character input.
    SCOPED_TRACE(c.in.substr(0, 10));
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    Sha256 streamed;  // the same in pieces
    // Seven does not divide SHA-256's 64-byte block, so on the long input pieces straddle block
    // borders. substr clamps the last piece; for the empty input the loop body is skipped and a
    // fresh hasher must still give the empty digest.
    for (size_t at = 0; at < c.in.size(); at += 7) streamed.Update(std::string_view(c.in).substr(at, 7));
    EXPECT_EQ(streamed.FinalHex(), c.hex);
  }
}

TEST(HashCopy, HashesWritesAndStopsOnCancellation) {
  // The five extra bytes make the last block a short one.
  const std::string content(3 * kCopyBlockBytes + 5, 'q');
  {
    StringReader reader(content);
    StringWriter sink;
    auto hashed = HashCopy(Context::Background(), reader, &sink);
    ASSERT_TRUE(hashed) << hashed.error().message();
    EXPECT_EQ(hashed->hash, Sha256Hex(content));
    EXPECT_EQ(hashed->size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(sink.str(), content);
  }
  {
    // The context is asked before every read: the block read while the
    // cancellation happened is still written, no read follows it.
    ContextSource source(Context::Background());
    vira::testing::CancellingReader reader(source, 3);
    StringWriter sink;
    auto hashed = HashCopy(source.context(), reader, &sink);
    ASSERT_FALSE(hashed);
    EXPECT_TRUE(hashed.error().SameAs(ErrCanceled));
    // Two blocks would mean the last one read was dropped, more than three that reading went on
    // after the cancellation.
    EXPECT_EQ(sink.str().size(), 3 * kCopyBlockBytes);
  }
}

}  // namespace
}  // namespace vira

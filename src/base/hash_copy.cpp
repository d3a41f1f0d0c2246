/*
 * One fixed block carries each chunk from the source, through the reader that checks the context,
 * into the digest and then to the sink, until a read returns 0.
 */
#include "base/hash_copy.h"

#include <array>

#include "base/bounded_readers.h"
#include "base/crypto.h"

namespace vira {

Result<Hashed> HashCopy(const Context& ctx, Reader& source, Writer* sink) {
  ContextReader reader(ctx, source);
  Sha256 sha;
  std::array<char, kCopyBlockBytes> block;
  Hashed out;
  for (;;) {
    VIRA_TRY(size_t n, reader.Read(block));
    if (n == 0) break;
    std::string_view data(block.data(), n);
    sha.Update(data);
    if (sink) VIRA_CHECK(sink->Write(data));
    out.size += static_cast<int64_t>(n);
  }
  out.hash = sha.FinalHex();
  return out;
}

}  // namespace vira

/*
 * ReadFull loops over short reads, each one filling the part of buf still empty.
 */
#include "base/io.h"

namespace vira {

Result<size_t> ReadFull(Reader& reader, std::span<char> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    VIRA_TRY(size_t n, reader.Read(buf.subspan(total)));
    if (n == 0) break;
    total += n;
  }
  return total;
}

}  // namespace vira

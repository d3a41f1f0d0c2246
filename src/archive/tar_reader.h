// A streaming reader of tar archives in the ustar, PAX and GNU forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vira::archive {

struct TarHeader {
  std::string Name;  // the full name, extended headers merged in
  // The type flag as written, except: the legacy NUL type becomes '0', or
  // '5' when the name ends in a slash; a PAX-described sparse file becomes
  // 'S' like the GNU sparse type. A PAX global header comes as 'g'.
  char Type = '0';
  int64_t Size = 0;  // size of the entry's data, a PAX "size" record applied
  // The bytes of data that follow the header and that Read delivers or Next
  // skips: Size, or 0 for the types that carry none whatever their size says.
  int64_t DataSize = 0;
  // The extended headers (PAX 'x', GNU 'L' and 'K') merged into this entry,
  // and the bytes of data they carried: work the caller must count, as it
  // counts entries and their data.
  int64_t ExtendedHeaders = 0;
  int64_t ExtendedBytes = 0;
};

// Reads one entry after another from an uncompressed tar stream, taking from
// the stream exactly the bytes of the archive (headers, data, padding and the
// zero blocks of the end marker) and nothing after them, so the caller can
// inspect what follows. Header checksums are verified.
class TarReader {
 public:
  explicit TarReader(Reader& stream) : stream_(stream) {}

  // The next entry, or nullopt at the end of the archive: two zero blocks,
  // or the clean end of the stream at a block boundary (even right after a
  // single zero block). Data of the previous entry that was not read is
  // skipped first, testing ctx before every 32768 bytes; ctx's error then
  // comes back unchanged. Every other failure is a plain "tar: ..." error or
  // the stream's own error. An entry may have at most one extended header of
  // each kind ("tar: repeated extended header"): writers never make more, and
  // a chain of them would be unbounded work before the caller sees an entry.
  Result<std::optional<TarHeader>> Next(const Context& ctx);

  // Reads the current entry's data; 0 at its end. Fails with "tar:
  // unexpected end of stream" when the stream ends inside the data, or with
  // the stream's error.
  Result<size_t> Read(std::span<char> buf);

 private:
  using Block = std::array<char, 512>;
  // Reads one block; false at a clean end of the stream before its first byte.
  Result<bool> readBlock(Block& block);
  Result<void> skip(const Context& ctx, int64_t n);
  Result<std::string> readSpecial(const Context& ctx, int64_t size);

  Reader& stream_;
  Block block_{};
  int64_t remaining_ = 0;  // data of the current entry not read yet
  int64_t padding_ = 0;    // bytes after the data up to the block boundary
  bool ended_ = false;
};

}  // namespace vira::archive

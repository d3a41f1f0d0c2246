// A tar writer for release archives: ustar headers, a PAX record for a name
// that does not fit, and nothing that varies between runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vira::archive {

// Writes entries one after another to `out`. Every header has owner 0/0 with
// empty owner names, modification time 0, mode 0755 for directories and 0644
// for files; the stream ends exactly at the two zero blocks of the end marker,
// without padding to a record. Names are written as given (forward slashes,
// relative); one longer than the ustar name field gets a PAX "path" record.
// The caller decides the order. Errors: "tar: ..." and out's own errors.
class TarWriter {
 public:
  // The data bytes of the PAX header written before an entry of this name
  // (a directory's with its trailing slash); 0 when the name fits. A reader
  // counts them as an extra entry's data.
  static int64_t ExtendedHeaderBytes(std::string_view name);

  explicit TarWriter(Writer& out) : out_(out) {}

  // A directory entry; the name gets a trailing slash.
  Result<void> AddDirectory(std::string_view name);
  // A regular file of exactly `size` bytes read from data ("tar: <name>:
  // file changed size while archived" when data ends early or holds more).
  // ctx is asked before every block.
  Result<void> AddFile(const Context& ctx, std::string_view name, int64_t size, Reader& data);
  // The end marker. Once only; no entry may follow.
  Result<void> Close();

 private:
  Result<void> writeHeader(std::string_view name, char type, int64_t size, int mode);
  Result<void> pad(int64_t size);

  Writer& out_;
};

}  // namespace vira::archive

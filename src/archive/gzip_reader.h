// A streaming gzip decompressor that reads exactly one gzip member.
#pragma once

#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"

namespace vira::archive {

// Decompresses the first gzip member of its source. Bytes after that member
// are never interpreted (they may have been read ahead into the input
// buffer), so a second member or trailing garbage is ignored. The member's
// trailer (CRC-32 and length) is verified before the end is reported: Read
// returns 0 only after a clean, verified end.
class GzipReader final : public Reader {
 public:
  // Reads and checks the gzip header. Fails with ArchiveError "cannot read
  // gzip stream" when there is none (empty input, wrong magic, unsupported
  // method, header cut short); a read failure of the source is passed on.
  static Result<std::unique_ptr<GzipReader>> Open(Reader& source);

  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Plain errors: "gzip: invalid data: ..." for corrupt data or a trailer
  // that does not match, "gzip: unexpected end of stream" when the source
  // ends inside the member. Data decompressed before such a fault is
  // delivered first; the fault comes with the next read.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct State;
  explicit GzipReader(std::unique_ptr<State> state);
  Result<void> Fill();
  std::unique_ptr<State> state_;
};

}  // namespace vira::archive

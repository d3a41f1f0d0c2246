// A streaming gzip compressor whose output depends on the input bytes only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vira::archive {

// Compresses everything written to it into one gzip member on `sink`. The
// header carries no name and modification time 0, so the same input gives the
// same bytes with the same zlib. Close must be called to finish the member;
// without it the output is cut short. Errors: "gzip: ..." for zlib faults,
// and the sink's own errors.
class GzipWriter final : public Writer {
 public:
  explicit GzipWriter(Writer& sink);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // What, besides the input, decides the output bytes: the zlib in use and
  // the settings it is given. Equal input and Format give equal output.
  static std::string Format();

  Result<void> Write(std::string_view data) override;
  // Writes what is left and the trailer (CRC-32 and length). Once only.
  Result<void> Close();

 private:
  struct State;
  Result<void> deflateAll(std::string_view data, int flush);
  Writer& sink_;
  std::unique_ptr<State> state_;
};

}  // namespace vira::archive

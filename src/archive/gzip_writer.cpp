/*
 * Runs input through a single zlib deflate stream and hands the compressed bytes to the sink one
 * buffer at a time. Write and Close share deflateAll and differ only in the flush mode, while the
 * stream state and two flags carry over between calls. A failed set-up in the constructor surfaces
 * at the first call of either.
 */
#include "archive/gzip_writer.h"

#include <zlib.h>

#include <array>

namespace vira::archive {

struct GzipWriter::State {
  z_stream zs{};
  bool ready = false;
  bool closed = false;
  std::array<unsigned char, 32768> out{};
};

GzipWriter::GzipWriter(Writer& sink) : sink_(sink), state_(std::make_unique<State>()) {
  // Window bits 15 + 16 ask zlib for the gzip wrapper, whose default header
  // has no name and modification time 0.
  state_->ready = deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

std::string GzipWriter::Format() {
  return std::string("zlib ") + zlibVersion() + " deflate default level, window 15, memory level 8";
}

GzipWriter::~GzipWriter() {
  if (state_->ready) deflateEnd(&state_->zs);
}

Result<void> GzipWriter::deflateAll(std::string_view data, int flush) {
  if (!state_->ready) return Failf("gzip: compressor could not be set up");
  if (state_->closed) return Failf("gzip: write after close");
  z_stream& zs = state_->zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs.next_out = state_->out.data();
    zs.avail_out = static_cast<uInt>(state_->out.size());
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return Failf("gzip: deflate failed");
    size_t produced = state_->out.size() - zs.avail_out;
    if (produced > 0)
      VIRA_CHECK(sink_.Write(std::string_view(reinterpret_cast<const char*>(state_->out.data()), produced)));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Ok();
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return Ok();
    }
  }
}

Result<void> GzipWriter::Write(std::string_view data) {
  // zlib counts input in uInt; feed very large writes in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  // A write of 2.5 GiB makes two pieces of 1 GiB, and the final call takes the remaining 0.5 GiB.
  while (data.size() > kPiece) {
    VIRA_CHECK(deflateAll(data.substr(0, kPiece), Z_NO_FLUSH));
    data.remove_prefix(kPiece);
  }
  return deflateAll(data, Z_NO_FLUSH);
}

Result<void> GzipWriter::Close() {
  VIRA_CHECK(deflateAll({}, Z_FINISH));
  state_->closed = true;
  return Ok();
}

}  // namespace vira::archive

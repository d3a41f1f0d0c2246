#include "archive/gzip_reader.h"

#include <zlib.h>

#include <climits>
#include <optional>
#include <vector>

#include "archive/errors.h"

namespace vira::archive {
namespace {

// The compression-ratio test counts compressed bytes as read from the
// source, so this read-ahead is slack in that test; one copy block keeps it
// small while reads of the compressed file stay few.
constexpr size_t kInputBufferSize = 32 * 1024;
// 15-bit window, gzip wrapper only (no zlib wrapper, no raw deflate).
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct GzipReader::State {
  explicit State(Reader& src) : source(src), input(kInputBufferSize) {}
  ~State() {
    if (initialized) inflateEnd(&stream);
  }
  Reader& source;
  std::vector<unsigned char> input;
  z_stream stream{};
  gz_header header{};
  bool initialized = false;
  bool source_ended = false;
  bool member_ended = false;
  std::optional<Error> pending_error;
};

GzipReader::GzipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
GzipReader::~GzipReader() = default;

// Refills the input buffer once it is used up; a clean end of the source is
// remembered, not reported.
Result<void> GzipReader::Fill() {
  z_stream& zs = state_->stream;
  if (zs.avail_in > 0 || state_->source_ended) return Ok();
  auto buf = std::span(reinterpret_cast<char*>(state_->input.data()), state_->input.size());
  VIRA_TRY(size_t n, state_->source.Read(buf));
  if (n == 0) state_->source_ended = true;
  zs.next_in = state_->input.data();
  zs.avail_in = static_cast<uInt>(n);
  return Ok();
}

Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& source) {
  auto state = std::make_unique<State>(source);
  if (inflateInit2(&state->stream, kGzipWindowBits) != Z_OK)
    return Fail(Error("gzip: cannot initialise the decompressor"));
  state->initialized = true;
  if (inflateGetHeader(&state->stream, &state->header) != Z_OK)
    return Fail(Error("gzip: cannot initialise the decompressor"));
  std::unique_ptr<GzipReader> reader(new GzipReader(std::move(state)));

  // Z_BLOCK makes inflate return right after the header, before any data is
  // produced, so the header is judged on its own as the caller needs.
  z_stream& zs = reader->state_->stream;
  unsigned char none[1];
  while (reader->state_->header.done == 0) {
    VIRA_CHECK(reader->Fill());
    if (zs.avail_in == 0) return Fail(NewArchiveError("cannot read gzip stream"));
    zs.next_out = none;
    zs.avail_out = 0;
    int rc = inflate(&zs, Z_BLOCK);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(NewArchiveError("cannot read gzip stream"));
  }
  return reader;
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  State& st = *state_;
  if (st.pending_error) return Fail(*st.pending_error);
  if (st.member_ended || buf.empty()) return size_t{0};
  z_stream& zs = st.stream;
  zs.next_out = reinterpret_cast<unsigned char*>(buf.data());
  zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT_MAX));
  const uInt wanted = zs.avail_out;
  // Loop until some output exists: inflate may consume input (a block
  // header, the trailer) without producing any.
  // Inflate is called even when the source has ended: it may still hold
  // output that did not fit the previous buffer.
  for (;;) {
    VIRA_CHECK(Fill());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = wanted - zs.avail_out;
    if (rc == Z_STREAM_END) {
      st.member_ended = true;
      return produced;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      Error err = Errorf("gzip: invalid data: {}", zs.msg ? zs.msg : "corrupt stream");
      // What was produced before the fault is good data (a trailer that does
      // not match is found right after the last byte): deliver it, and fail
      // the next read.
      if (produced == 0) return Fail(err);
      st.pending_error = err;
      return produced;
    }
    if (produced > 0) return produced;
    if (zs.avail_in == 0 && st.source_ended) return Fail(Error("gzip: unexpected end of stream"));
  }
}

}  // namespace vira::archive

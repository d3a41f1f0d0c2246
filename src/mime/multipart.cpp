#include "mime/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "mime/media_type.h"

namespace vira::mime {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kMaxBoundary = 70;
// Blanks allowed after a boundary. RFC 2046 sets no bound; one keeps a body
// that trickles in blank by blank from costing quadratic rescans.
constexpr size_t kMaxPadding = 1024;

bool IsBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string_view> MultipartPart::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (EqualFold(key, name)) return value;
  return std::nullopt;
}

Result<size_t> MultipartPart::Read(std::span<char> buf) {
  MultipartReader& r = reader_;
  if (r.state_ == MultipartReader::State::kFailed) return Fail(*r.error_);
  if (r.state_ != MultipartReader::State::kContent || buf.empty()) return 0;
  size_t total = 0;
  while (total < buf.size()) {
    auto chunk = r.NextContent(buf.size() - total);
    if (!chunk) {
      Error err = r.Failed(chunk.error());
      // The bytes gathered so far are the caller's; the error comes next time.
      if (total > 0) return total;
      return Fail(err);
    }
    if (chunk->empty()) break;
    std::memcpy(buf.data() + total, chunk->data(), chunk->size());
    total += chunk->size();
  }
  return total;
}

Result<void> MultipartPart::Discard() {
  MultipartReader& r = reader_;
  if (r.state_ == MultipartReader::State::kFailed) return Fail(*r.error_);
  if (r.state_ != MultipartReader::State::kContent) return Ok();
  if (auto skipped = r.SkipContent(); !skipped) return Fail(r.Failed(skipped.error()));
  return Ok();
}

Result<std::unique_ptr<MultipartReader>> MultipartReader::Open(Reader& body, std::string_view boundary) {
  if (boundary.empty()) return Failf("multipart: missing boundary");
  if (boundary.size() > kMaxBoundary || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar))
    return Failf("multipart: invalid boundary");
  return std::unique_ptr<MultipartReader>(new MultipartReader(body, boundary));
}

MultipartReader::MultipartReader(Reader& body, std::string_view boundary)
    : body_(body), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
  delimiter_.append("\r\n--").append(boundary);
  // The first delimiter may open the body without a line break before it; a
  // line break put in front lets one search find it. It belongs to the
  // preamble, which nobody reads.
  std::memcpy(buf_.get(), "\r\n", 2);
  end_ = 2;
}

MultipartReader::~MultipartReader() = default;

Error MultipartReader::Failed(Error err) {
  if (state_ != State::kFailed) {
    state_ = State::kFailed;
    error_ = err;
  }
  return *error_;
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (state_ == State::kFailed) return Fail(*error_);
  part_.reset();
  if (state_ == State::kPreamble || state_ == State::kContent) {
    if (auto skipped = SkipContent(); !skipped) return Fail(Failed(skipped.error()));
  }
  if (state_ == State::kDone) return nullptr;
  auto headers = ReadHeaders();
  if (!headers) return Fail(Failed(headers.error()));
  state_ = State::kContent;
  scan_from_ = safe_end_ = pos_;
  part_.emplace(MultipartPart(*this, std::move(*headers)));
  return &*part_;
}

Result<void> MultipartReader::SkipContent() {
  for (;;) {
    VIRA_TRY(std::string_view chunk, NextContent(kBufferSize));
    if (chunk.empty()) return Ok();
  }
}

// Up to max bytes of the current part's content, consumed; empty when the
// content ends here, with the delimiter line consumed and state_ moved on.
Result<std::string_view> MultipartReader::NextContent(size_t max) {
  for (;;) {
    if (safe_end_ > pos_) {
      size_t n = std::min(max, safe_end_ - pos_);
      std::string_view chunk(buf_.get() + pos_, n);
      pos_ += n;
      return chunk;
    }
    if (at_delimiter_) {
      at_delimiter_ = false;
      pos_ = safe_end_ = scan_from_ = line_end_;
      state_ = close_ ? State::kDone : State::kHeaders;
      return std::string_view();
    }
    VIRA_CHECK(Scan());
  }
}

// Advances safe_end_ past pos_ or finds the delimiter at pos_, reading more of
// the body when the bytes at hand cannot tell.
Result<void> MultipartReader::Scan() {
  for (;;) {
    // Not memmem: Windows' C library has none.
    size_t found = std::string_view(buf_.get() + scan_from_, end_ - scan_from_).find(delimiter_);
    if (found != std::string_view::npos) {
      size_t at = scan_from_ + found;
      size_t line_end = 0;
      Delimiter kind = Classify(at, &line_end);
      switch (kind) {
        case Delimiter::kLine:
        case Delimiter::kClose:
          safe_end_ = scan_from_ = at;
          at_delimiter_ = true;
          close_ = kind == Delimiter::kClose;
          line_end_ = line_end;
          return Ok();
        case Delimiter::kNone: scan_from_ = at + 1; continue;
        case Delimiter::kTooLong: return Failf("multipart: delimiter line too long");
        case Delimiter::kNeedMore: safe_end_ = scan_from_ = at; break;
      }
    } else {
      safe_end_ = scan_from_ = PossibleDelimiterStart(scan_from_);
    }
    if (safe_end_ > pos_) return Ok();
    if (eof_) return Failf("multipart: body ended before the close delimiter");
    VIRA_CHECK(Fill());
  }
}

MultipartReader::Delimiter MultipartReader::Classify(size_t at, size_t* line_end) const {
  const char* b = buf_.get();
  size_t i = at + delimiter_.size();
  auto undecided = [&] { return eof_ ? Delimiter::kNone : Delimiter::kNeedMore; };
  if (i < end_ && b[i] == '-') {
    if (i + 1 == end_) return undecided();
    if (b[i + 1] != '-') return Delimiter::kNone;
    *line_end = i + 2;
    return Delimiter::kClose;
  }
  while (i < end_ && IsBlank(b[i])) ++i;
  if (i - (at + delimiter_.size()) > kMaxPadding) return Delimiter::kTooLong;
  if (i == end_) return undecided();
  if (b[i] != '\r') return Delimiter::kNone;
  if (i + 1 == end_) return undecided();
  if (b[i + 1] != '\n') return Delimiter::kNone;
  *line_end = i + 2;
  return Delimiter::kLine;
}

// With no delimiter in [from, end_): the first position from which the rest of
// the buffer could still grow into one (end_ when none can).
size_t MultipartReader::PossibleDelimiterStart(size_t from) const {
  if (eof_) return end_;
  const char* b = buf_.get();
  size_t start = std::max(from, end_ - std::min(end_, delimiter_.size() - 1));
  while (start < end_) {
    const void* cr = std::memchr(b + start, '\r', end_ - start);
    if (!cr) return end_;
    start = static_cast<const char*>(cr) - b;
    if (std::memcmp(b + start, delimiter_.data(), end_ - start) == 0) return start;
    ++start;
  }
  return end_;
}

Result<void> MultipartReader::Fill() {
  if (read_error_) return Fail(*read_error_);
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    // Between parts (reading headers) the scan marks lag behind pos_.
    end_ -= pos_;
    safe_end_ = std::max(safe_end_, pos_) - pos_;
    scan_from_ = std::max(scan_from_, pos_) - pos_;
    pos_ = 0;
  }
  // Unreachable while header blocks and delimiter lines are limited well
  // below the buffer's size; kept so a change there cannot loop forever.
  if (end_ == kBufferSize) return Failf("multipart: buffer full");
  auto n = body_.Read(std::span<char>(buf_.get() + end_, kBufferSize - end_));
  if (!n) {
    read_error_ = n.error();
    return Fail(n.error());
  }
  if (*n == 0) eof_ = true;
  end_ += *n;
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string>>> MultipartReader::ReadHeaders() {
  std::vector<std::pair<std::string, std::string>> headers;
  size_t total = 0;
  size_t searched = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    const char* b = buf_.get();
    const void* nl = std::memchr(b + pos_ + searched, '\n', end_ - pos_ - searched);
    if (!nl) {
      searched = end_ - pos_;
      if (total + searched > kMaxPartHeaderBytes) return Failf("multipart: part header too large");
      if (eof_) return Failf("multipart: body ended inside part headers");
      VIRA_CHECK(Fill());
      continue;
    }
    searched = 0;
    size_t len = static_cast<const char*>(nl) - (b + pos_) + 1;
    total += len;
    if (total > kMaxPartHeaderBytes) return Failf("multipart: part header too large");
    std::string_view line(b + pos_, len - 1);
    pos_ += len;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return headers;
    if (IsBlank(line.front())) {  // a folded continuation of the field before
      if (headers.empty()) return Failf("multipart: malformed part header");
      headers.back().second.append(" ").append(Trim(line));
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
      return Failf("multipart: malformed part header");
    if (headers.size() == kMaxPartHeaders) return Failf("multipart: too many part headers");
    headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
}

}  // namespace vira::mime

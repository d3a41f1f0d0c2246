// A streaming reader of multipart/form-data bodies (RFC 2046 framing, RFC
// 7578 form data; see media_type.h on why vira has its own).
//
// The body is read through one 64 KiB buffer in large reads, the delimiter is
// found with memmem, and a part's content is handed out as it arrives: no
// part is ever held whole, so an archive of any size streams through.
//
// Framing: the preamble before the first delimiter and the epilogue after the
// close delimiter are ignored (the epilogue is not read). A delimiter is CRLF
// "--" boundary at the start of a line (the first may open the body), then
// at most 1024 blanks and tabs and CRLF; the close delimiter adds "--". A line
// that begins with "--" boundary followed by anything else is content. Part
// headers end at an empty line, may end in LF alone, and may be folded; a
// part's header block is limited to kMaxPartHeaderBytes bytes and
// kMaxPartHeaders fields.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vira::mime {

class MultipartReader;

// One part: its header fields and its content, a stream that ends cleanly
// where the next delimiter begins. It belongs to its reader and is valid until
// the reader's next NextPart call.
class MultipartPart final : public Reader {
 public:
  // Header fields in the order sent, names as sent, values without the
  // surrounding white space.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // The first value of the header field `name` (any letter case).
  std::optional<std::string_view> Header(std::string_view name) const;

  // Fills buf as far as the part reaches (it waits for more of the body rather
  // than return a short count, so copies write in large blocks). 0 at the end
  // of the part. Fails with the body's own error (a limit, a broken
  // connection) or when the body ends before the close delimiter.
  Result<size_t> Read(std::span<char> buf) override;

  // Reads and drops the rest of the content.
  Result<void> Discard();

 private:
  friend class MultipartReader;
  MultipartPart(MultipartReader& reader, std::vector<std::pair<std::string, std::string>> headers)
      : reader_(reader), headers_(std::move(headers)) {}

  MultipartReader& reader_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class MultipartReader {
 public:
  static constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxPartHeaders = 64;

  // A reader of `body` (borrowed; it must outlive the reader) framed by
  // `boundary`, which must be 1 to 70 characters of RFC 2046's set and not end
  // in a blank. Reads nothing yet; fails only on the boundary.
  static Result<std::unique_ptr<MultipartReader>> Open(Reader& body, std::string_view boundary);

  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;
  ~MultipartReader();

  // Skips what is left of the current part (or the preamble) and returns the
  // next part, or null at the close delimiter: the clean end of the body. A
  // failure is the body's own error (passed on unchanged, so a limit error
  // stays recognisable) or a framing error; it is final: every later call
  // returns it again.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  enum class State { kPreamble, kContent, kHeaders, kDone, kFailed };
  enum class Delimiter { kLine, kClose, kNone, kNeedMore, kTooLong };

  MultipartReader(Reader& body, std::string_view boundary);

  Result<std::string_view> NextContent(size_t max);
  Result<void> Scan();
  Delimiter Classify(size_t at, size_t* line_end) const;
  size_t PossibleDelimiterStart(size_t from) const;
  Result<void> Fill();
  Result<std::vector<std::pair<std::string, std::string>>> ReadHeaders();
  Result<void> SkipContent();
  Error Failed(Error err);

  Reader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;             // first unconsumed byte
  size_t end_ = 0;             // end of the bytes read
  size_t safe_end_ = 0;        // [pos_, safe_end_) is known to be content
  size_t scan_from_ = 0;       // no delimiter begins before this
  bool at_delimiter_ = false;  // a delimiter line begins at safe_end_ ...
  bool close_ = false;         // ... it is the close delimiter ...
  size_t line_end_ = 0;        // ... and its line ends here
  bool eof_ = false;
  std::optional<Error> read_error_;
  std::optional<Error> error_;
  State state_ = State::kPreamble;
  std::optional<MultipartPart> part_;
};

}  // namespace vira::mime

// mime::MultipartReader on arbitrary bodies. Input: the boundary, a line
// feed, then the body.
//
// The body is read three ways: in one piece with large reads, trickled in
// small pieces with small reads, and with every part discarded unread. The
// reader keeps state across body reads, so all three must see the same parts
// (headers, content) and the same ending.
#include <string>

#include "fuzz_util.h"
#include "mime/multipart.h"

using namespace vira;

namespace {

// Bounds the work per input; a body has no more parts than bytes anyway.
constexpr int kMaxParts = 64;

struct Transcript {
  std::string headers;  // every part's headers
  std::string content;  // every part's content
  std::string ending;   // "end" or the error

  bool operator==(const Transcript&) const = default;
};

Transcript readBody(std::string_view boundary, std::string_view body, size_t body_chunk, size_t read_size,
                    bool discard) {
  Transcript t;
  fuzz::ChunkedReader reader(body, body_chunk);
  auto opened = mime::MultipartReader::Open(reader, boundary);
  if (!opened) {
    t.ending = "open: " + opened.error().message();
    return t;
  }
  mime::MultipartReader& parts = **opened;
  std::string buf(read_size, '\0');
  for (int i = 0; i < kMaxParts; ++i) {
    auto next = parts.NextPart();
    if (!next) {
      t.ending = next.error().message();
      // A failure is final.
      auto again = parts.NextPart();
      FUZZ_CHECK(!again && again.error().message() == t.ending);
      return t;
    }
    mime::MultipartPart* part = *next;
    if (!part) {
      t.ending = "end";
      auto again = parts.NextPart();
      FUZZ_CHECK(again && *again == nullptr);
      return t;
    }
    t.headers += "part\n";
    for (const auto& [name, value] : part->headers()) {
      FUZZ_CHECK(!name.empty());
      auto first = part->Header(name);
      FUZZ_CHECK(first.has_value());
      t.headers += name + ": " + value + "\n";
    }
    if (discard) {
      // The discard's error, if any, comes back from NextPart.
      (void)part->Discard();
      continue;
    }
    t.content += "part\n";
    for (;;) {
      auto n = part->Read(buf);
      if (!n || *n == 0) break;  // an error comes back from NextPart too
      FUZZ_CHECK(*n <= buf.size());
      t.content.append(buf.data(), *n);
    }
  }
  t.ending = "part limit";
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return -1;
  std::string_view boundary = input.substr(0, nl);
  std::string_view body = input.substr(nl + 1);

  Transcript whole = readBody(boundary, body, 0, 1 << 16, false);
  Transcript trickled = readBody(boundary, body, 1 + size % 7, 1 + size % 5, false);
  Transcript skipped = readBody(boundary, body, 1 + size % 3, 4096, true);
  FUZZ_CHECK(whole == trickled);
  FUZZ_CHECK(whole.headers == skipped.headers && whole.ending == skipped.ending);
  return 0;
}

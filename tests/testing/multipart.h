// Readers and body builders shared by the upload reception tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vira::testing {

inline constexpr std::string_view kBoundary = "b0und'ary";

// Hands out a text in chunks: all at once (chunk 0), a fixed size, or random
// sizes from 1 to max_chunk drawn with a fixed seed, so a boundary or a limit
// falls across reads in every possible way.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(std::string text, size_t chunk, uint32_t seed = 0)
      : text_(std::move(text)), chunk_(chunk), random_(seed), random_sizes_(seed != 0) {}

  Result<size_t> Read(std::span<char> buf) override {
    size_t n = buf.size();
    if (random_sizes_) {
      n = std::min(n, std::uniform_int_distribution<size_t>(1, chunk_)(random_));
    } else if (chunk_ > 0) {
      n = std::min(n, chunk_);
    }
    return text_.Read(buf.first(n));
  }

 private:
  StringReader text_;
  size_t chunk_;
  std::mt19937 random_;
  bool random_sizes_;
};

// The read patterns every framing case runs under.
struct ReadPattern {
  const char* name;
  size_t chunk;
  uint32_t seed;
};
inline const std::vector<ReadPattern> kReadPatterns = {
    {"whole", 0, 0},         {"one byte", 1, 0},          {"two bytes", 2, 0},        {"random 1-7 #1", 7, 1},
    {"random 1-7 #2", 7, 2}, {"random 1-100 #3", 100, 3}, {"random 1-5000", 5000, 4},
};

// Returns `text`, then fails with `err` on every later read.
class FailingReader final : public Reader {
 public:
  FailingReader(std::string text, Error err) : text_(std::move(text)), err_(std::move(err)) {}
  Result<size_t> Read(std::span<char> buf) override {
    VIRA_TRY(size_t n, text_.Read(buf));
    if (n == 0) return Fail(err_);
    return n;
  }

 private:
  StringReader text_;
  Error err_;
};

struct FormPart {
  std::string name;
  std::string content_type;  // no Content-Type header when empty
  std::string content;
};

// A well-formed multipart/form-data body of these parts, framed by kBoundary.
inline std::string FormBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

}  // namespace vira::testing

// Byte streams: the small interfaces every package reads and writes through.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vira {

// Read fills up to buf.size() bytes and returns how many it read; 0 means the
// end of the stream (never returned for an empty buf unless at the end).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Write writes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

// Discards everything written to it.
class DiscardWriter final : public Writer {
 public:
  Result<void> Write(std::string_view) override { return Ok(); }
};

// Collects what is written, safely from several threads (tests, buffers).
class StringWriter final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return Ok();
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Reads from a text held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size() - pos_);
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Reads until buf is full or the stream ends; returns the count read.
Result<size_t> ReadFull(Reader& reader, std::span<char> buf);

}  // namespace vira

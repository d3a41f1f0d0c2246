// Helpers shared by the fuzz targets: input as text, a body that arrives in
// pieces, a scratch directory on a memory file system, and invariant checks
// that stop the fuzzer with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"

namespace vira::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A property the code under test promises; a broken one is a finding as real
// as a crash, so it crashes.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// Hands out its text at most `chunk` bytes per Read (0: all that fits), the
// way a network body arrives; readers that keep state across reads must give
// the same answers whatever the split.
class ChunkedReader final : public Reader {
 public:
  ChunkedReader(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), text_.size());
    if (chunk_ > 0) n = std::min(n, chunk_);
    text_.copy(buf.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

// A directory private to this process, created on first use under
// $FUZZ_TMPDIR, else /dev/shm (extraction flushes with syncfs, which costs
// nothing on a memory file system), else /tmp; removed at exit.
const std::string& ScratchDir();

// Removes path and everything below it; missing is fine.
void RemoveTree(const std::string& path);

}  // namespace vira::fuzz

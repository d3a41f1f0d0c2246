// Shared pieces of the asset tests: a scratch directory, keys for contents,
// and a body stream whose reads a test can steer.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/io.h"

namespace vira::asset::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vira-asset-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string KeyOf(std::string_view content, std::string_view ext) {
  std::string hash = Sha256Hex(content);
  return hash.substr(0, 2) + "/" + hash + "." + std::string(ext);
}

// Content of n bytes that differs for different seeds.
inline std::string Bytes(size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

inline void WriteAll(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Names in dir that begin with "." (the store's temporary files).
inline std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename().string());
  return out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Serves content in reads of at most `chunk` bytes. Before each read the
// hook sees the offset reached so far and may fail the read.
class SteeredReader final : public Reader {
 public:
  using Hook = std::function<std::optional<Error>(size_t offset)>;
  explicit SteeredReader(std::string content, Hook hook = {}, size_t chunk = 16384)
      : content_(std::move(content)), hook_(std::move(hook)), chunk_(chunk) {}

  Result<size_t> Read(std::span<char> buf) override {
    ++reads_;
    if (hook_)
      if (auto err = hook_(offset_)) return std::unexpected(*err);
    size_t n = std::min({buf.size(), chunk_, content_.size() - offset_});
    content_.copy(buf.data(), n, offset_);
    offset_ += n;
    return n;
  }
  size_t reads() const { return reads_; }
  size_t offset() const { return offset_; }

 private:
  std::string content_;
  Hook hook_;
  size_t chunk_;
  size_t offset_ = 0;
  size_t reads_ = 0;
};

}  // namespace vira::asset::testing

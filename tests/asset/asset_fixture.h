// Shared pieces of the asset tests: keys for contents, and the shared
// scratch directory, file probes and steerable body stream under the names
// the asset tests use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "testing/readers.h"
#include "testing/temp_dir.h"

namespace vira::asset::testing {

namespace fs = std::filesystem;

using vira::testing::ModeOf;
using vira::testing::ReadFileText;
using vira::testing::SteeredReader;
using vira::testing::TempDir;
using vira::testing::WriteFileText;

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

// Names in dir that begin with "." (the store's temporary files).
inline std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vira::testing::FsPath(dir), ec)) {
    std::string name = vira::testing::Utf8Name(entry.path().filename());
    if (name.starts_with(".")) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace vira::asset::testing

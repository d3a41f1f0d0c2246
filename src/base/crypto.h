// SHA-256 over OpenSSL's libcrypto, and the kernel's secure random source.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vira {

using Digest = std::array<unsigned char, 32>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(std::span<const char> data) { Update(std::string_view(data.data(), data.size())); }
  Digest Final();
  // Lower-case hexadecimal of Final().
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest Sha256Of(std::string_view data);
// Lower-case hexadecimal SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace vira

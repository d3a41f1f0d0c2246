#include "base/crypto.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>

#include "base/encoding.h"
#include "base/syserror.h"

namespace vira {

namespace {

// The implementation fetched once: naming EVP_sha256() in every init makes
// OpenSSL look the algorithm up in its providers again, which was most of
// the cost of hashing a token secret per request.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Without SHA-256 nothing in vira can work; there is no one to report to.
  if (!md) std::abort();
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a 200-byte context is not recoverable here.
  if (!impl_->ctx || EVP_DigestInit_ex2(impl_->ctx, sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

Digest Sha256::Final() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::FinalHex() { return HexEncode(Final()); }

Digest Sha256Of(std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Of(data)); }

}  // namespace vira

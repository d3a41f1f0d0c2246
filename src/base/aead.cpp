/*
 * Seals and opens short texts with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * share Begin, which sets key, nonce and aad; AeadSeal then writes nonce, ciphertext and tag into
 * one string, and AeadOpen cuts that string at the same fixed offsets. The cipher context belongs
 * to a unique_ptr, so every early return frees it.
 */
#include "base/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>

#include "base/crypto.h"

namespace vira {

namespace {

// Equals OpenSSL's default IV length for GCM, which is why Begin sets no length.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Starts a GCM context for key and nonce and feeds it the aad.
Result<CipherCtx> Begin(bool encrypt, const AeadKey& key, std::string_view nonce, std::string_view aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error("cipher: out of memory"));
  int len = 0;
  // A null output pointer tells EVP that the input is aad, which has to go in before the text
  // itself.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), Bytes(nonce), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1)
    return Fail(Error("cipher: initialisation failed"));
  return ctx;
}

}  // namespace

Result<std::string> AeadSeal(const AeadKey& key, const AeadNonce& nonce, std::string_view plaintext,
                             std::string_view aad) {
  static_assert(sizeof(AeadNonce) == kNonceSize);
  // GCM does not pad, so the size is known up front: 5 bytes of plaintext give 33, with the nonce
  // at 0, the ciphertext at 12 and the tag at 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), Bytes(out));
  VIRA_TRY(CipherCtx ctx, Begin(true, key, std::string_view(out).substr(0, kNonceSize), aad));
  int len = 0;
  int tail = 0;
  // The tag exists only once Final has run, so it is fetched last.
  if (EVP_CipherUpdate(ctx.get(), Bytes(out) + kNonceSize, &len, Bytes(plaintext),
                       static_cast<int>(plaintext.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), Bytes(out) + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(out) + kNonceSize + plaintext.size()) != 1)
    return Fail(Error("cipher: encryption failed"));
  return out;
}

Result<std::string> AeadOpen(const AeadKey& key, std::string_view sealed, std::string_view aad) {
  // An empty plaintext seals to 28 bytes; anything shorter would make the length subtraction below
  // wrap around.
  if (sealed.size() < kNonceSize + kTagSize) return Fail(Error("message authentication failed"));
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the ctrl call takes a pointer to mutable bytes.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  VIRA_TRY(CipherCtx ctx, Begin(false, key, sealed.substr(0, kNonceSize), aad));
  std::string out(body.size(), '\0');
  int len = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), Bytes(out), &len, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1)
    return Fail(Error("cipher: decryption failed"));
  // The tag is checked here; a mismatch leaves no plaintext behind.
  if (EVP_CipherFinal_ex(ctx.get(), Bytes(out) + len, &tail) != 1) return Fail(Error("message authentication failed"));
  return out;
}

}  // namespace vira

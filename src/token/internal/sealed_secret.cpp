/*
 * Manages the key file and seals and opens token secrets with the key it holds. The key is loaded
 * from disk, or first written under a temporary name and linked into place, and the caller then
 * passes it to sealSecret and openSecret. Those two must agree on the prefix, the encoding and the
 * token ID bound to the ciphertext.
 */
#include "token/internal/sealed_secret.h"

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "securefile/securefile.h"

namespace vira::token::internal {

namespace {

constexpr std::string_view kSealedPrefix = "v1:";

Result<void> writeNewKey(const std::string& path) {
  const std::string dir = DirPath(path);
  VIRA_TRY(platform::TempFile tmp, platform::CreateTempFile(dir, "." + BasePath(path) + ".tmp-", 0600));
  ScopeExit remove_tmp = [&] { (void)platform::RemoveFile(tmp.path); };
  VIRA_CHECK(securefile::Protect(tmp.path));
  AeadKey key;
  VIRA_CHECK(platform::SecureRandom(key));
  VIRA_CHECK(
      platform::FdWriter(tmp.fd.get()).Write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
  // The bytes are synced before the final name exists, so a crash should not leave a key at path
  // with missing content.
  VIRA_CHECK(platform::SyncFile(tmp.fd.get(), tmp.path));
  if (tmp.fd.Reset() != 0) return Fail(PathError("close", tmp.path, errno));
  // link, unlike rename, never replaces: a key another process made first
  // stays, and this one is dropped.
  if (auto linked = platform::Link(tmp.path, path); !linked && !IsErrno(linked.error(), EEXIST))
    return Fail(linked.error());
  return platform::SyncDir(dir);
}

}  // namespace

Result<AeadKey> loadSecretKey(const std::string& path) {
  auto fd = platform::OpenRead(path, {.no_follow = true});
  if (!fd) return Failf("read token secret key: {}", fd.error());
  AeadKey key;
  // One byte more than a key: a 33-byte file fills buf and fails the size check instead of passing
  // as its first 32 bytes.
  char buf[sizeof key + 1];
  platform::FdReader reader(fd->get());
  auto n = ReadFull(reader, buf);
  if (!n) return Failf("read token secret key: {}", n.error());
  if (*n != key.size()) return Failf("token secret key {} is damaged", path);
  std::copy_n(buf, key.size(), key.begin());
  return key;
}

Result<AeadKey> loadOrCreateSecretKey(const std::string& path) {
  auto key = loadSecretKey(path);
  // Only a missing file leads to creation; a damaged or unreadable key comes back as the error and
  // is not replaced.
  if (key || !IsNotExist(key.error())) return key;
  if (auto r = writeNewKey(path); !r) return Failf("create token secret key: {}", r.error());
  // Read back from path because another process's key may have won the link.
  return loadSecretKey(path);
}

Result<std::string> sealSecret(const AeadKey& key, std::string_view id, std::string_view secret) {
  // Drawn afresh for each call, as GCM must not repeat a nonce under the same key.
  AeadNonce nonce;
  VIRA_CHECK(platform::SecureRandom(nonce));
  VIRA_TRY(std::string sealed, AeadSeal(key, nonce, secret, id));
  return std::string(kSealedPrefix) +
         Base64URLEncode(std::span(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()));
}

bool isSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> openSecret(const AeadKey& key, std::string_view id, std::string_view stored) {
  if (!isSealed(stored)) return Failf("token {} has an unreadable secret: {}", id, Error("unknown format"));
  auto bytes = Base64URLDecode(stored.substr(kSealedPrefix.size()));
  if (!bytes) return Failf("token {} has an unreadable secret: {}", id, Error("bad encoding"));
  // id must be the one given to sealSecret, otherwise authentication fails and no secret is
  // returned.
  auto secret = AeadOpen(key, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), id);
  if (!secret) return Failf("token {} has an unreadable secret: {}", id, secret.error());
  return secret;
}

}  // namespace vira::token::internal

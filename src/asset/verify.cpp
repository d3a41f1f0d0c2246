/*
 * Checks one stored asset from the cheapest test to the dearest: the key's form, the file's type,
 * its size and only then its SHA-256. The first test that fails names the reason, so a file of the
 * wrong size is never hashed.
 */
#include "asset/verify.h"

#include <string>

#include "asset/internal/hashing.h"
#include "asset/internal/store_state.h"
#include "asset/key.h"
#include "base/syserror.h"
#include "platform/platform.h"

namespace vira::asset {

Result<std::string_view> VerifyStored(const Context& ctx, std::string_view root, std::string_view key, int64_t size,
                                      std::string_view sha256) {
  auto parsed = ParseKey(key);
  if (!parsed) return std::string_view("not_regular");
  const std::string file = internal::pathsFor(std::string(root), *parsed).file;
  auto info = platform::LstatInfo(file);
  if (!info) return std::string_view(IsNotExist(info.error()) ? "missing" : "not_regular");
  if (info->type != platform::FileType::kRegular) return std::string_view("not_regular");
  if (info->size != size) return std::string_view("size_mismatch");
  auto hashed = internal::hashFile(ctx, file);
  // A hash cut short by the context says nothing about the file, so it is returned as an error,
  // not as "hash_mismatch".
  if (!hashed && (Is(hashed.error(), ErrCanceled) || Is(hashed.error(), ErrDeadlineExceeded))) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail(hashed.error());
  }
  if (!hashed || hashed->hash != sha256) return std::string_view("hash_mismatch");
  return std::string_view();
}

}  // namespace vira::asset

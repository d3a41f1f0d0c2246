/*
 * Hashes a stored file by streaming its open descriptor through the shared hashing copy, with a
 * reader that puts the file's path into read errors.
 */
#include "asset/internal/hashing.h"

#include <cerrno>

#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::asset::internal {

namespace {

// platform::FdReader's failures name no file; the caller's messages expect one.
class PathReader final : public Reader {
 public:
  PathReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = platform::FdReader(fd_).Read(buf);
    if (!n) return Fail(PathError("read", path_, As<SysError>(n.error())->code));
    return n;
  }

 private:
  int fd_;
  // Held by reference, so the string must outlive the reader.
  const std::string& path_;
};

}  // namespace

Result<Hashed> hashFile(const Context& ctx, const std::string& path) {
  VIRA_TRY(platform::UniqueFd fd, platform::OpenRead(path));
  VIRA_TRY(platform::FileInfo info, platform::FileInfoOf(fd.get(), path));
  // Asked of the open descriptor, so the file checked is the very one read below.
  if (info.type != platform::FileType::kRegular) return Fail(Error("asset must be a regular file"));
  PathReader reader(fd.get(), path);
  // With no sink the copy only hashes and counts.
  return HashCopy(ctx, reader, nullptr);
}

}  // namespace vira::asset::internal

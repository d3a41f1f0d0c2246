#include "asset/internal/hashing.h"

#include <array>
#include <cerrno>

#include "base/bounded_readers.h"
#include "base/crypto.h"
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
  const std::string& path_;
};

}  // namespace

Result<Hashed> copyHashing(const Context& ctx, Reader& source, Writer* sink) {
  ContextReader reader(ctx, source);
  Sha256 sha;
  std::array<char, kCopyBlockBytes> buf;
  Hashed out;
  for (;;) {
    VIRA_TRY(size_t n, reader.Read(buf));
    if (n == 0) break;
    std::string_view block(buf.data(), n);
    sha.Update(block);
    if (sink) VIRA_CHECK(sink->Write(block));
    out.size += static_cast<int64_t>(n);
  }
  out.hash = sha.FinalHex();
  return out;
}

Result<Hashed> hashFile(const Context& ctx, const std::string& path) {
  VIRA_TRY(platform::UniqueFd fd, platform::OpenRead(path));
  VIRA_TRY(platform::FileInfo info, platform::FileInfoOf(fd.get(), path));
  if (info.type != platform::FileType::kRegular) return Fail(Error("asset must be a regular file"));
  PathReader reader(fd.get(), path);
  return copyHashing(ctx, reader, nullptr);
}

}  // namespace vira::asset::internal

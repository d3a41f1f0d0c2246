#include "securefile/securefile.h"

#include <cerrno>
#include <utility>

#include "base/io.h"
#include "base/path.h"
#include "base/syserror.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::securefile {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

// A cleaned directory that is its own parent is a filesystem root, or "."
// (the parent of a bare file name); neither is ours to write into or restrict.
bool isRoot(const std::string& clean_dir) { return DirPath(clean_dir) == clean_dir; }

Result<void> checkExistingDirectory(const std::string& dir) {
  const std::string clean = CleanPath(dir);
  if (isRoot(clean)) return Failf("refusing to write a private file directly under filesystem root {}", clean);
  auto type = platform::Stat(clean);
  if (!type) return Failf("inspect private file directory: {}", type.error());
  if (*type != platform::FileType::kDirectory) return Failf("private file parent {} is not a directory", clean);
  return Ok();
}

Result<void> ensurePrivateDirectory(const std::string& dir) {
  const std::string clean = CleanPath(dir);
  if (isRoot(clean)) return Failf("refusing to change permissions on filesystem root {}", clean);
  if (auto made = platform::MakeDirAll(clean, kDirectoryMode); !made)
    return Failf("create private directory: {}", made.error());
  // An existing directory may have been opened up since; close it again.
  if (auto set = platform::SetMode(clean, kDirectoryMode); !set)
    return Failf("set private directory mode: {}", set.error());
  if (auto is_protected = Protect(clean); !is_protected)
    return Failf("protect private directory: {}", is_protected.error());
  return Ok();
}

// A link could point the write anywhere, and only a regular file is a file
// we may replace. A missing target is fine: it is about to be created.
Result<void> checkTarget(const std::string& path) {
  auto type = platform::Lstat(path);
  if (!type) {
    if (IsErrno(type.error(), ENOENT)) return Ok();
    return Failf("inspect secure file: {}", type.error());
  }
  if (*type == platform::FileType::kSymlink) return Failf("{} must not be a symbolic link", path);
  if (*type != platform::FileType::kRegular) return Failf("{} is not a regular file", path);
  return Ok();
}

Result<void> checkPrivateTarget(const std::string& path) {
  VIRA_CHECK(checkExistingDirectory(DirPath(path)));
  return checkTarget(path);
}

// A file created beside a target: temporary and probe files lie in the
// target's directory, so the final rename never crosses a file system, and
// start with "." like every temporary name. It is closed and then removed on
// the way out unless Keep() hands its name over.
class SiblingFile {
 public:
  explicit SiblingFile(platform::TempFile file) : fd_(std::move(file.fd)), path_(std::move(file.path)) {}
  SiblingFile(SiblingFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;
  SiblingFile& operator=(SiblingFile&&) = delete;
  ~SiblingFile() {
    fd_.Reset();
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Result<void> Close() {
    if (fd_.Reset() != 0) return Fail(PathError("close", path_, errno));
    return Ok();
  }
  // The name now belongs to the target; another writer may even draw it
  // again for its own temporary file, which must not be removed.
  void Keep() { path_.clear(); }

 private:
  platform::UniqueFd fd_;
  std::string path_;
};

// The name part and the error contexts of one kind of sibling file.
struct SiblingKind {
  std::string_view infix;
  std::string_view create;
  std::string_view set_mode;
  std::string_view protect;
};
constexpr SiblingKind kTemporary{".tmp-", "create temporary file", "set temporary file mode", "protect temporary file"};
constexpr SiblingKind kProbe{".write-check-", "check secure file writability", "check secure file permissions",
                             "protect temporary secure file"};

// Creates the sibling with mode 0600 and protects it, so no byte written to
// it is ever readable by anyone else.
Result<SiblingFile> createPrivateSibling(const std::string& path, const SiblingKind& kind) {
  auto created = platform::CreateTempFile(DirPath(path), "." + BasePath(path) + std::string(kind.infix), kFileMode);
  if (!created) return Failf("{}: {}", kind.create, created.error());
  SiblingFile file(std::move(*created));
  if (auto set = platform::SetFileMode(file.fd(), kFileMode); !set) return Failf("{}: {}", kind.set_mode, set.error());
  if (auto is_protected = Protect(file.path()); !is_protected)
    return Failf("{}: {}", kind.protect, is_protected.error());
  return file;
}

Result<void> writeFileAtomically(const std::string& path, std::string_view data) {
  VIRA_TRY(SiblingFile tmp, createPrivateSibling(path, kTemporary));
  if (auto written = platform::FdWriter(tmp.fd()).Write(data); !written)
    return Failf("write temporary file: {}", written.error());
  if (auto synced = platform::SyncFile(tmp.fd()); !synced) return Failf("sync temporary file: {}", synced.error());
  if (auto closed = tmp.Close(); !closed) return Failf("close temporary file: {}", closed.error());
  if (auto replaced = platform::ReplaceFile(tmp.path(), path); !replaced)
    return Failf("replace {}: {}", path, replaced.error());
  tmp.Keep();
  return Ok();
}

Result<void> requirePath(const std::string& path) {
  if (path.empty()) return Fail(Error("secure file path is required"));
  return Ok();
}

}  // namespace

Result<void> WriteFile(const std::string& path, std::string_view data) {
  VIRA_CHECK(requirePath(path));
  VIRA_CHECK(ensurePrivateDirectory(DirPath(path)));
  return writeFileAtomically(path, data);
}

Result<void> WritePrivateFile(const std::string& path, std::string_view data) {
  VIRA_CHECK(requirePath(path));
  VIRA_CHECK(checkPrivateTarget(path));
  return writeFileAtomically(path, data);
}

Result<void> CheckPrivateFileWritable(const std::string& path) {
  VIRA_CHECK(requirePath(path));
  VIRA_CHECK(checkPrivateTarget(path));
  // The probe is removed again on the way out, so the directory is left as it was.
  VIRA_TRY(SiblingFile probe, createPrivateSibling(path, kProbe));
  return probe.Close();
}

}  // namespace vira::securefile

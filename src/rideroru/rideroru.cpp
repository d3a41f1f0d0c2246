#include "rideroru/rideroru.h"

#include <cerrno>

#include "base/path.h"
#include "base/syserror.h"
#include "platform/platform.h"
#include "securefile/securefile.h"

namespace vira::rideroru {

namespace {

// Owner everything; others may traverse to a published release but not list.
constexpr mode_t kRootMode = 0711;
constexpr mode_t kCreateRootMode = 0700;
constexpr mode_t kReleasesMode = 0755;
constexpr mode_t kAssetsMode = 0755;
constexpr mode_t kManifestsMode = 0700;

Result<void> ensureDirectory(const std::string& path, mode_t mode) {
  const std::string name = BasePath(path);
  auto type = platform::Lstat(path);
  if (!type) {
    if (!IsErrno(type.error(), ENOENT)) return Failf("inspect {}: {}", name, type.error());
    if (auto made = platform::MakeDir(path, mode); !made)
      return Failf("create {}: {}", name, made.error());
  } else if (*type == platform::FileType::kSymlink) {
    return Failf("{} must not be a symbolic link", name);
  } else if (*type != platform::FileType::kDirectory) {
    return Failf("{} must be a directory", name);
  }
  // Also for an existing directory: whatever its mode was, every start puts it back.
  if (auto set = platform::SetMode(path, mode); !set)
    return Failf("protect {}: {}", name, set.error());
  if (auto is_protected = securefile::Protect(path); !is_protected)
    return Failf("protect {} access: {}", name, is_protected.error());
  return Ok();
}

}  // namespace

Result<void> EnsureRoot(const std::string& path) {
  if (path.empty()) return Fail(Error("data directory is required"));
  if (!IsAbsPath(path)) return Fail(Error("data directory must be absolute"));
  auto type = platform::Lstat(path);
  if (!type) {
    if (!IsErrno(type.error(), ENOENT)) return Failf("inspect data directory: {}", type.error());
    if (auto made = platform::MakeDirAll(path, kCreateRootMode); !made)
      return Failf("create data directory: {}", made.error());
  } else if (*type == platform::FileType::kSymlink) {
    return Fail(Error("data directory must not be a symbolic link"));
  } else if (*type != platform::FileType::kDirectory) {
    return Fail(Error("data directory must be a directory"));
  }
  if (auto set = platform::SetMode(path, kRootMode); !set)
    return Failf("protect data directory: {}", set.error());
  if (auto is_protected = securefile::Protect(path); !is_protected)
    return Failf("protect data directory access: {}", is_protected.error());
  return Ok();
}

Layout ResolveLayout(const std::string& data_dir) {
  const std::string root = CleanPath(data_dir);
  return Layout{
      .Root = root,
      .Releases = JoinPath(root, "releases"),
      .Assets = JoinPath(root, "assets"),
      .Manifests = JoinPath(root, "manifests"),
      .Database = JoinPath(root, "vira.db"),
      .Lock = JoinPath(root, "vira.lock"),
  };
}

Result<void> CreateDirectories(const Layout& layout) {
  VIRA_CHECK(ensureDirectory(layout.Releases, kReleasesMode));
  VIRA_CHECK(ensureDirectory(layout.Assets, kAssetsMode));
  return ensureDirectory(layout.Manifests, kManifestsMode);
}

}  // namespace vira::rideroru

#include "rideroru/rideroru.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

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

// Names that mark a directory vira has used. Each process that writes here
// makes one of them before anything else: serve takes the instance lock
// (vira.lock) first, the token commands open the database (vira.db) first. The
// key and the database's -wal and -shm files only ever appear beside vira.db.
constexpr std::string_view kDataMarkers[] = {"vira.db", "vira.lock"};

Result<void> ensureDirectory(const std::string& path, mode_t mode) {
  const std::string name = BasePath(path);
  auto type = platform::Lstat(path);
  if (!type) {
    if (!IsErrno(type.error(), ENOENT)) return Failf("inspect {}: {}", name, type.error());
    if (auto made = platform::MakeDir(path, mode); !made) return Failf("create {}: {}", name, made.error());
  } else if (*type == platform::FileType::kSymlink) {
    return Failf("{} must not be a symbolic link", name);
  } else if (*type != platform::FileType::kDirectory) {
    return Failf("{} must be a directory", name);
  }
  // Also for an existing directory: whatever its mode was, every start puts it back.
  if (auto set = platform::SetMode(path, mode); !set) return Failf("protect {}: {}", name, set.error());
  if (auto is_protected = securefile::Protect(path); !is_protected)
    return Failf("protect {} access: {}", name, is_protected.error());
  return Ok();
}

// Creates the data directory, and its missing ancestors, when nothing is at
// path. True when this call made it; false when an entry was already there,
// also one that appeared after the inspection.
Result<bool> makeRootIfMissing(const std::string& path) {
  auto type = platform::Lstat(path);
  if (type) return false;
  if (!IsErrno(type.error(), ENOENT)) return Failf("inspect data directory: {}", type.error());
  const std::string clean = CleanPath(path);
  if (auto made = platform::MakeDirAll(DirPath(clean), kCreateRootMode); !made)
    return Failf("create data directory: {}", made.error());
  // The last level alone, exclusively, so that a directory someone else made
  // meanwhile is judged as an existing one rather than taken as ours.
  if (auto made = platform::MakeDir(clean, kCreateRootMode); !made) {
    if (IsErrno(made.error(), EEXIST)) return false;
    return Failf("create data directory: {}", made.error());
  }
  return true;
}

// An existing entry becomes the data directory only if it is a directory
// that is empty or already vira's: the mode and access list set afterwards
// would otherwise take a shared directory (say a sticky 1777 one holding other
// users' files) away from its users.
Result<void> checkExistingRoot(const std::string& path) {
  auto type = platform::Lstat(path);
  if (!type) return Failf("inspect data directory: {}", type.error());
  if (*type == platform::FileType::kSymlink) return Fail(Error("data directory must not be a symbolic link"));
  if (*type != platform::FileType::kDirectory) return Fail(Error("data directory must be a directory"));
  auto names = platform::ListDir(path);
  if (!names) return Failf("inspect data directory: {}", names.error());
  if (names->empty()) return Ok();
  for (std::string_view marker : kDataMarkers)
    if (std::ranges::find(*names, marker) != names->end()) return Ok();
  return Failf("data directory {} is not empty and holds no vira data", path);
}

}  // namespace

Result<void> EnsureRoot(const std::string& path) {
  if (path.empty()) return Fail(Error("data directory is required"));
  // The system calls take C strings: a NUL would cut the path short and make
  // every step below act on one of its ancestors.
  if (path.find('\0') != std::string::npos) return Fail(Error("data directory must not contain a NUL character"));
  if (!IsAbsPath(path)) return Fail(Error("data directory must be absolute"));
  VIRA_TRY(bool created, makeRootIfMissing(path));
  if (!created) VIRA_CHECK(checkExistingRoot(path));
  if (auto set = platform::SetMode(path, kRootMode); !set) return Failf("protect data directory: {}", set.error());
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

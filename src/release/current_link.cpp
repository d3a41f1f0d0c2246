/*
 * Reads and switches the symbolic link that names the live release; the file system holds all the
 * state. currentID turns the link's target back into an ID. switchCurrent goes the other way: it
 * checks the release directory, builds a link under a temporary name and hands it to
 * replaceCurrentLink. No lock is taken here; Service::List and Service::Activate hold the
 * service's mutex around their calls.
 */
#include "release/current_link.h"

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/syserror.h"
#include "platform/links.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "release/record.h"

namespace vira::release {

using platform::FileType;

Result<std::string> currentID(const rideroru::Layout& layout) {
  std::string link = layout.Root + "/current";
  auto type = platform::Lstat(link);
  if (!type) {
    if (IsNotExist(type.error())) return std::string();
    return Failf("inspect current release link: {}", type.error());
  }
  if (*type != FileType::kSymlink) return Fail(Error("current release path is not a symbolic link"));
  auto target = platform::ReadLink(link);
  if (!target) return Failf("read current release link: {}", target.error());
  std::string cleaned = *target;
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  cleaned = CleanPath(cleaned);
  // The prefix is nine characters long, so substr(9) starts right after its slash: releases\abc
  // has become releases/abc and yields abc for ValidID to judge, while releases/a/b yields a/b and
  // fails on the slash.
  if (cleaned.size() < 9 || !cleaned.starts_with("releases/"))
    return Fail(Error("current release link does not point into releases"));
  std::string id = cleaned.substr(9);
  if (id.find('/') != std::string::npos || !ValidID(id))
    return Fail(Error("current release link does not contain a valid release ID"));
  return id;
}

Result<void> replaceCurrentLink(const std::string& from, const std::string& to) {
  if (platform::ReplaceFile(from, to)) return Ok();
  if (auto r = platform::RemoveFile(to); !r && !IsNotExist(r.error())) return r;
  return platform::ReplaceFile(from, to);
}

Result<void> switchCurrent(const rideroru::Layout& layout, const std::string& id) {
  if (!ValidID(id)) return Fail(ErrInvalidReleaseID);
  // Lstat looks at the entry itself, so a symbolic link to a directory is refused as well.
  auto dir = platform::Lstat(layout.Releases + "/" + id);
  if (!dir) return Failf("inspect release directory: {}", dir.error());
  if (*dir != FileType::kDirectory) return Fail(Error("release path is not a directory"));

  std::string current = layout.Root + "/current";
  auto existing = platform::Lstat(current);
  if (!existing && !IsNotExist(existing.error())) return Failf("inspect current release link: {}", existing.error());
  if (existing && *existing != FileType::kSymlink) return Fail(Error("current release path is not a symbolic link"));

  unsigned char random[8];
  if (auto r = platform::SecureRandom(random); !r) return Failf("generate current link name: {}", r.error());
  // Made beside the final link, so that the rename stays in one directory and the relative target
  // means the same under both names.
  std::string temp = layout.Root + "/.current-" + HexEncode(random);
  if (auto r = platform::Symlink("releases/" + id, temp); !r)
    return Failf("create temporary current link: {}", r.error());
  // Set up only once the link exists. After a successful rename the temporary name is gone, so the
  // ignored removal has nothing left to delete.
  ScopeExit remove_temp = [&] { (void)platform::RemoveFile(temp); };
  if (auto r = replaceCurrentLink(temp, current); !r) return Failf("replace current release link: {}", r.error());
  return Ok();
}

}  // namespace vira::release

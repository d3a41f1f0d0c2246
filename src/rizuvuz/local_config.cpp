/*
 * Looks for vira.yaml in a directory and, when it is missing, creates it with one dataDir line
 * whose path goes through the YAML escaper. Checking and creating are separate steps, so a name
 * that turns up between them is treated as found. Once the file exists, a failed write, sync or
 * close tries to remove it, because a later run would accept a partial file as finished.
 */
#include "rizuvuz/local_config.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/io.h"
#include "base/path.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::rizuvuz {

std::string YAMLDoubleQuoted(std::string_view text) {
  std::string out = "\"";
  ForEachRune(text, [&](std::string_view bytes, char32_t rune) {
    switch (rune) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\t': out += "\\t"; return;
      case '\r': out += "\\r"; return;
    }
    // A control character is a single byte in UTF-8, so bytes[0] holds all of it: 0x1B is written
    // as \x1B.
    if (rune == kInvalidRune || rune < 0x20 || rune == 0x7f) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[0]));
    } else {
      out.append(bytes);
    }
  });
  return out + "\"";
}

Result<LocalConfig> ensureLocalTokenConfig(const std::string& dir) {
  auto dir_info = platform::StatInfo(dir);
  if (!dir_info) return Failf("inspect current directory: {}", dir_info.error());
  if (dir_info->type != platform::FileType::kDirectory) return Fail(Error("current directory is not a directory"));

  std::string path = JoinPath(dir, "vira.yaml");
  // Lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file.
  if (auto info = platform::LstatInfo(path)) {
    if (info->type == platform::FileType::kRegular) return LocalConfig{path, false};
    return Failf("{} must be a regular file", path);
  } else if (!IsNotExist(info.error())) {
    return Failf("inspect {}: {}", path, info.error());
  }

  std::string content = "dataDir: " + YAMLDoubleQuoted(JoinPath(dir, "vira-data")) + "\n";
  auto created = platform::CreateExclusive(path, 0600);
  if (!created) {
    if (IsErrno(created.error(), EEXIST)) return LocalConfig{path, false};
    return Failf("create {}: {}", path, created.error());
  }
  platform::UniqueFd fd = std::move(*created);
  // Closes first, since some platforms refuse to remove an open file.
  auto remove = [&] {
    fd.Reset();
    (void)platform::RemoveFile(path);
  };
  if (auto w = platform::FdWriter(fd.get()).Write(content); !w) {
    remove();
    return Failf("write {}: {}", path, w.error());
  }
  if (auto synced = platform::SyncFile(fd.get(), path); !synced) {
    remove();
    return Failf("sync {}: {}", path, synced.error());
  }
  // Close can still report a write error. The error is built before the removal, which could
  // overwrite errno.
  if (fd.Reset() != 0) {
    Error err = PathError("close", path, errno);
    (void)platform::RemoveFile(path);
    return Failf("close {}: {}", path, err);
  }
  return LocalConfig{path, true};
}

}  // namespace vira::rizuvuz

#include "rizuvuz/local_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/path.h"
#include "base/syserror.h"
#include "base/utf8.h"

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
    if (rune == kInvalidRune || rune < 0x20 || rune == 0x7f) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[0]));
    } else {
      out.append(bytes);
    }
  });
  return out + "\"";
}

Result<LocalConfig> ensureLocalTokenConfig(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Failf("inspect current directory: {}", PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error("current directory is not a directory"));

  std::string path = JoinPath(dir, "vira.yaml");
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return LocalConfig{path, false};
    return Failf("{} must be a regular file", path);
  }
  if (errno != ENOENT) return Failf("inspect {}: {}", path, PathError("lstat", path, errno));

  std::string content = "dataDir: " + YAMLDoubleQuoted(JoinPath(dir, "vira-data")) + "\n";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return LocalConfig{path, false};
    return Failf("create {}: {}", path, PathError("open", path, errno));
  }
  auto remove = [&] {
    fd.Reset();
    ::unlink(path.c_str());
  };
  if (::fchmod(fd.get(), 0600) != 0) {
    Error err = PathError("chmod", path, errno);
    remove();
    return Failf("create {}: {}", path, err);
  }
  if (auto w = FdWriter(fd.get()).Write(content); !w) {
    remove();
    return Failf("write {}: {}", path, w.error());
  }
  if (::fsync(fd.get()) != 0) {
    Error err = PathError("sync", path, errno);
    remove();
    return Failf("sync {}: {}", path, err);
  }
  if (fd.Reset() != 0) {
    Error err = PathError("close", path, errno);
    ::unlink(path.c_str());
    return Failf("close {}: {}", path, err);
  }
  return LocalConfig{path, true};
}

}  // namespace vira::rizuvuz

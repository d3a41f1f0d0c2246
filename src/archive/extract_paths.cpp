#include <string>

#include "archive/errors.h"
#include "archive/extract.h"
#include "archive/extract_tree.h"
#include "base/path.h"
#include "platform/names.h"

namespace vira::archive {

Result<void> ExtractLimits::Validate() const {
  const std::pair<const char*, int64_t> positive[] = {
      {"fileBytes", FileBytes},
      {"unpackedBytes", UnpackedBytes},
      {"entries", Entries},
      {"compressionRatioThresholdBytes", CompressionRatioThresholdBytes},
  };
  for (const auto& [name, value] : positive)
    if (value <= 0) return Failf("{} must be positive", name);
  if (MaxCompressionRatio <= 0) return Fail(Error("maxCompressionRatio must be at least 1"));
  return Ok();
}

Result<std::string> safeArchivePath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return Fail(NewArchiveError("contains an empty or invalid path"));
  // Backslashes and colons mean separators or volumes on other systems; a
  // name that changes meaning with the host is refused everywhere.
  if (name.find_first_of("\\:") != std::string_view::npos || name.front() == '/' || IsAbsPath(name))
    return Fail(NewArchiveError("contains an absolute or unsafe path"));
  if (name.back() == '/') name.remove_suffix(1);
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return Fail(NewArchiveError("contains a parent path segment"));
    start = end + 1;
  }
  std::string clean = CleanPath(name);
  if (clean == ".") return std::string();
  // A name the host would turn into a device or another name ("nul",
  // "con.txt", "page." on Windows) writes somewhere the archive does not
  // say; it is refused as unsafe there, before anything of it is made.
  if (!ForEachElement(clean, [](std::string_view element) { return platform::IsPlainName(element); }))
    return Fail(NewArchiveError("contains an absolute or unsafe path"));
  return clean;
}

Result<std::string> containedPath(const std::string& root, std::string_view rel) {
  // Forward slashes are this platform's separator already; the join cleans.
  const std::string base = CleanPath(root);
  std::string joined = JoinPath(base, rel);
  bool inside;
  if (joined == base) {
    inside = true;
  } else if (base == ".") {
    inside = !IsAbsPath(joined) && joined != ".." && !joined.starts_with("../");
  } else {
    // A root that ends in a separator ("/", "C:/") is a prefix as it is.
    inside = joined.starts_with(base.ends_with('/') ? base : base + "/");
  }
  if (!inside) return Fail(NewArchiveError("escapes the release root"));
  return joined;
}

}  // namespace vira::archive

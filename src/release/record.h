// Release records, their JSON view and release identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace vira::release {

// "invalid release ID"
extern const Error ErrInvalidReleaseID;
// "release not found"
extern const Error ErrReleaseNotFound;

// One published release.
struct Release {
  std::string ID;
  SystemTime CreatedAt{};
  std::string BlogCommit;
  std::map<std::string, std::string> ThemeCommits;
  std::string RAZVersion;
  std::string VIRAVersion;
  std::string TokenName;
  int64_t BuildDurationMS = 0;
  bool Dirty = false;
  std::vector<std::string> DirtySources;
  std::string ManifestSHA256;
  int64_t ManifestSize = 0;
  std::string ArchiveSHA256;
  int64_t ArchiveSize = 0;
  // Published as a preview and never made current since. Every release of a
  // service that never published a preview has false.
  bool Preview = false;

  struct Summary Summarize(bool is_current) const;
};

// The JSON view of a release; members are written in this order.
struct Summary {
  std::string ID;                                   // "id"
  std::string CreatedAt;                            // "createdAt": UTC, whole seconds, Z
  std::string BlogCommit;                           // "blogCommit"
  std::map<std::string, std::string> ThemeCommits;  // "themeCommits"
  std::string RAZVersion;                           // "razVersion"
  std::string VIRAVersion;                          // "viraVersion"
  std::string TokenName;                            // "tokenName"
  int64_t BuildDurationMS = 0;                      // "buildDurationMs"
  bool Dirty = false;                               // "dirty"
  std::vector<std::string> DirtySources;            // "dirtySources": null when empty
  std::string ManifestSHA256;                       // "manifestSha256"
  int64_t ManifestSize = 0;                         // "manifestSize"
  std::string ArchiveSHA256;                        // "archiveSha256"
  int64_t ArchiveSize = 0;                          // "archiveSize"
  bool IsCurrent = false;                           // "isCurrent"
  bool Preview = false;                             // "preview": written only when true
};

// A new release ID for moment t: UTC date and time to the second, "-", six
// random lower-case hex digits. Error: "generate release ID: %w".
Result<std::string> NewID(SystemTime t);

// True when id has the form above and names a real date and time.
bool ValidID(std::string_view id);

}  // namespace vira::release

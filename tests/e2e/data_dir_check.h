// What a data directory must always hold, whenever the service ended, and
// what a crash may leave behind in it: for tests that kill the service and
// start it again on the same directory.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "release_files.h"

namespace vira::e2e {

struct DataDirExpectations {
  std::string data_dir;
  int64_t keep_releases = 10;
  // Every site a release may have been published with, by the SHA-256 of
  // its archive: what a release directory must hold.
  std::map<std::string, SiteFiles> sites;
  // Once some release was current, `current` must never be missing again.
  bool had_current = false;
  // The release list as the service answered it, newest first, and its
  // current release ("" for none).
  std::vector<std::string> listed;
  std::string listed_current;
  // The names of the tokens the service must hold, none revoked.
  std::vector<std::string> token_names;
};

struct DataDirFindings {
  // States that must never be; each line says what and where.
  std::vector<std::string> problems;
  // What an interrupted operation may leave and nothing removes later
  // (".upload-" and ".stage-" directories, temporary asset files and links,
  // release directories and manifests without a row, a release half
  // removed by retention), counted by kind.
  std::map<std::string, int> leftovers;
  // The release `current` names, "" when there is none.
  std::string current;
  // Listed releases that retention had begun to remove: outside the
  // retained set, with their directory or manifest gone or incomplete.
  std::vector<std::string> half_removed;
  // The keys of the assets stored whole.
  std::map<std::string, std::string> assets;  // key -> content hash
};

// Checks the data directory against e: the database's releases are the
// listed ones; every retained release (the newest keep_releases and the
// current one) is a whole directory of one of the sites, with the stored
// manifest the row names and every asset that manifest names; `current`
// names a listed release; every stored asset hashes to its name; the
// tokens' rows are complete. Reads the database read-only beside a running
// service.
DataDirFindings CheckDataDirectory(const DataDirExpectations& e);

// The leftovers as "kind N, kind N", "none" when there are none.
std::string DescribeLeftovers(const std::map<std::string, int>& leftovers);

}  // namespace vira::e2e

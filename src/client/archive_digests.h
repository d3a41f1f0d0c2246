// What deploy remembers between runs: for each tar stream it has compressed,
// the SHA-256 and size of the gzip archive that came out. An unchanged site
// is then recognised by hashing its tar stream, about the cost of reading
// the files, instead of compressing all of it again only to learn the
// archive's SHA-256, which the service compares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_copy.h"
#include "config/env.h"

namespace vira::client {

class ArchiveDigests {
 public:
  // Reads the file at path. A missing, unreadable or foreign file, or one
  // written for another format (a different vira or zlib), is an empty
  // cache; path "" remembers nothing.
  static ArchiveDigests Load(std::string path, std::string format);

  std::optional<Hashed> Find(std::string_view tar_sha256) const;

  // Records the archive made from a tar stream and writes the file again,
  // keeping the newest entries. Failures are ignored: the cache only saves
  // time, and a deploy that cannot write it still deploys.
  void Remember(std::string_view tar_sha256, const Hashed& archive);

 private:
  struct Entry {
    std::string tar_sha256;
    Hashed archive;
  };
  ArchiveDigests(std::string path, std::string format) : path_(std::move(path)), format_(std::move(format)) {}
  std::string path_;
  std::string format_;
  std::vector<Entry> entries_;  // newest first
};

// The cache file in the user's cache directory: $XDG_CACHE_HOME/vira, else
// $HOME/.cache/vira, else %LOCALAPPDATA%/vira; "" when none is set.
std::string DefaultArchiveDigestsPath(const config::LookupEnv& env);

}  // namespace vira::client

#include "data_dir_check.h"

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <system_error>

#include "base/crypto.h"
#include "database_rows.h"
#include "testing/archives.h"
#include "testing/temp_dir.h"

namespace vira::e2e {

namespace {

namespace fs = std::filesystem;
using vira::testing::ListDir;
using vira::testing::ReadFileText;

const std::regex kReleaseID(R"(\d{8}T\d{6}Z-[0-9a-f]{6})");
const std::regex kAssetName(R"(([0-9a-f]{64})\.[a-z0-9]+)");
const std::regex kTokenID(R"(tok_[0-9a-f]{32})");

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool IsRegular(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// What dir holds, nothing when it is no directory.
std::optional<SiteFiles> TreeOf(const std::string& dir) {
  if (!IsDirectory(dir)) return std::nullopt;
  try {
    return vira::testing::ReadTree(dir);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// The asset keys and hashes a stored manifest names.
std::map<std::string, std::string> ManifestAssets(const std::string& text) {
  std::map<std::string, std::string> assets;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("assets")) return assets;
  for (const auto& a : doc.at("assets").as_array())
    assets[std::string(a.at("key").as_string())] = std::string(a.at("sha256").as_string());
  return assets;
}

class Checker {
 public:
  explicit Checker(const DataDirExpectations& e) : e_(e), root_(e.data_dir) {}

  DataDirFindings Run() {
    CheckAssets();
    CheckReleases();
    CheckReleaseEntries();
    CheckRoot();
    CheckTokens();
    return std::move(f_);
  }

 private:
  void Problem(std::string text) { f_.problems.push_back(std::move(text)); }
  void Leftover(const std::string& kind) { ++f_.leftovers[kind]; }

  // Every stored asset hashes to its name; temporary files of the store
  // are leftovers of uploads cut off by a crash.
  void CheckAssets() {
    const std::string assets = root_ + "/assets";
    for (const std::string& shard : ListDir(assets)) {
      const std::string shard_path = assets + "/" + shard;
      if (shard.size() != 2 || !std::regex_match(shard, std::regex("[0-9a-f]{2}")) || !IsDirectory(shard_path)) {
        Problem("unexpected entry in assets/: " + shard);
        continue;
      }
      for (const std::string& name : ListDir(shard_path)) {
        const std::string key = shard + "/" + name;
        std::smatch m;
        if (name.starts_with(".") &&
            (name.find(".upload-") != std::string::npos || name.find(".repair-") != std::string::npos)) {
          Leftover("temporary asset files");
        } else if (!std::regex_match(name, m, kAssetName) || !name.starts_with(shard) ||
                   !IsRegular(shard_path + "/" + name)) {
          Problem("unexpected entry in assets/: " + key);
        } else if (Sha256Hex(ReadFileText(shard_path + "/" + name)) != m[1].str()) {
          Problem("asset " + key + " does not hash to its name");
        } else {
          f_.assets[key] = m[1].str();
        }
      }
    }
  }

  // The listed releases are the rows; the retained ones are whole.
  void CheckReleases() {
    auto rows = QueryReadOnly(root_ + "/vira.db",
                              "SELECT id, archive_sha256, manifest_sha256 FROM releases "
                              "ORDER BY created_at DESC, id DESC");
    for (const auto& row : rows) row_ids_.push_back(row[0].value_or(""));
    if (row_ids_ != e_.listed) Problem("the release list is not the database's rows");

    std::error_code ec;
    const std::string link = root_ + "/current";
    if (fs::symlink_status(link, ec).type() == fs::file_type::not_found) {
      if (e_.had_current) Problem("current is gone");
    } else if (!fs::is_symlink(fs::symlink_status(link, ec))) {
      Problem("current is not a symbolic link");
    } else {
      std::string target = fs::read_symlink(link, ec).string();
      if (!target.starts_with("releases/")) Problem("current points outside releases/: " + target);
      f_.current = target.substr(std::min<size_t>(target.size(), 9));
      if (std::find(row_ids_.begin(), row_ids_.end(), f_.current) == row_ids_.end())
        Problem("current names " + f_.current + ", which has no row");
    }
    if (f_.current != e_.listed_current)
      Problem("the list names " + e_.listed_current + " current, the link " + f_.current);

    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& id = row_ids_[i];
      const bool retained = i < static_cast<size_t>(e_.keep_releases) || id == f_.current;
      auto site = e_.sites.find(rows[i][1].value_or(""));
      const std::string manifest = root_ + "/manifests/" + id + ".json";
      const bool whole = site != e_.sites.end() && TreeOf(root_ + "/releases/" + id) == site->second;
      const bool has_manifest = IsRegular(manifest) && Sha256Hex(ReadFileText(manifest)) == rows[i][2].value_or("");
      if (!retained && (!whole || !has_manifest)) {
        Leftover("releases half removed by retention");
        f_.half_removed.push_back(id);
        continue;
      }
      if (!whole) Problem("release " + id + " is not whole");
      if (!has_manifest) Problem("release " + id + " lacks its manifest");
      if (!has_manifest) continue;
      for (const auto& [key, hash] : ManifestAssets(ReadFileText(manifest))) {
        auto stored = f_.assets.find(key);
        if (stored == f_.assets.end() || stored->second != hash)
          Problem("asset " + key + " of retained release " + id + " is not stored whole");
      }
    }
  }

  // What else stands in releases/ and manifests/.
  void CheckReleaseEntries() {
    const std::set<std::string> rows(row_ids_.begin(), row_ids_.end());
    for (const std::string& name : ListDir(root_ + "/releases")) {
      if (name.starts_with(".upload-")) {
        Leftover(".upload- directories");
      } else if (name.starts_with(".stage-")) {
        Leftover(".stage- directories");
      } else if (name.starts_with(".removing-")) {
        // A removed release's files, still being deleted by a running
        // service; a restart clears them before it listens.
        Leftover(".removing- directories");
      } else if (!std::regex_match(name, kReleaseID)) {
        Problem("unexpected entry in releases/: " + name);
      } else if (!rows.contains(name)) {
        // Moved into place, but the row never went in: it must still be a
        // whole release, as nothing is moved there half done.
        Leftover("release directories without a row");
        auto tree = TreeOf(root_ + "/releases/" + name);
        if (std::none_of(e_.sites.begin(), e_.sites.end(), [&](const auto& s) { return tree == s.second; }))
          Problem("release directory " + name + " without a row is not whole");
      }
    }
    for (const std::string& name : ListDir(root_ + "/manifests")) {
      if (name.starts_with(".")) {
        Leftover("temporary manifests");
      } else if (!name.ends_with(".json") || !std::regex_match(name.substr(0, name.size() - 5), kReleaseID)) {
        Problem("unexpected entry in manifests/: " + name);
      } else if (!rows.contains(name.substr(0, name.size() - 5))) {
        Leftover("manifests without a row");
      }
    }
  }

  void CheckRoot() {
    static const std::set<std::string> kKnown = {"vira.lock", "vira.db", "vira.db-wal", "vira.db-shm", "vira.key",
                                                 "releases",  "assets",  "manifests",   "current"};
    for (const std::string& name : ListDir(root_)) {
      if (name.starts_with(".current-")) {
        Leftover(".current- links");
      } else if (name.starts_with(".")) {
        Leftover("other temporary files");
      } else if (!kKnown.contains(name)) {
        Problem("unexpected entry in the data directory: " + name);
      }
    }
  }

  // Each token's row is complete and unrevoked.
  void CheckTokens() {
    auto rows = QueryReadOnly(root_ + "/vira.db",
                              "SELECT name, id, permission, typeof(token_hash), length(token_hash), "
                              "token_plaintext IS NOT NULL, created_at IS NOT NULL, revoked_at IS NULL "
                              "FROM tokens ORDER BY name");
    std::vector<std::string> names;
    for (const auto& row : rows) {
      const std::string name = row[0].value_or("");
      names.push_back(name);
      const std::string permission = row[2].value_or("");
      if (!std::regex_match(row[1].value_or(""), kTokenID) || (permission != "admin" && permission != "deploy") ||
          row[3] != "blob" || row[4] != "32" || row[5] != "1" || row[6] != "1" || row[7] != "1")
        Problem("token " + name + " has an incomplete row");
    }
    std::vector<std::string> want = e_.token_names;
    std::sort(want.begin(), want.end());
    if (names != want) Problem("the tokens table does not hold exactly the test tokens");
  }

  const DataDirExpectations& e_;
  const std::string root_;
  DataDirFindings f_;
  std::vector<std::string> row_ids_;
};

}  // namespace

DataDirFindings CheckDataDirectory(const DataDirExpectations& e) { return Checker(e).Run(); }

std::string DescribeLeftovers(const std::map<std::string, int>& leftovers) {
  std::string text;
  for (const auto& [kind, count] : leftovers) text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

}  // namespace vira::e2e

// A data directory with a migrated database and a release service on it, and
// helpers to put releases and assets in place without a publish.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "database/database.h"
#include "release/service.h"
#include "rideroru/rideroru.h"
#include "testing/links.h"
#include "testing/temp_dir.h"

namespace vira::release {

// Release IDs in age order, for tests that place releases by hand.
inline const std::string kNew = "20260101T000005Z-00000a";
inline const std::string kMid = "20260101T000004Z-00000b";
inline const std::string kOld = "20260101T000003Z-00000c";

// Why no release can become current here, for the tests that activate or
// publish one; nullopt where it can.
inline std::optional<std::string> NoCurrentLinkReason() {
  auto reason = vira::testing::NoLinksReason();
  if (reason) return "a release becomes current through the symbolic link `current`; " + *reason;
  return std::nullopt;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rideroru::EnsureRoot(dir_ / "data"));
    layout_ = rideroru::ResolveLayout(dir_ / "data");
    ASSERT_TRUE(rideroru::CreateDirectories(layout_));
    auto db = database::Open(Context::Background(), layout_.Database);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    Limits limits{1 << 24, 65536, 1 << 20, 1000, 1 << 20, 1 << 24, 1000, 1 << 24, 100};
    log_ = std::make_shared<logging::Logger>(log_text_);
    ServiceOptions options;
    options.Layout = layout_;
    options.VIRAVersion = "0.2.0";
    options.Limits = limits;
    options.Logger = log_;
    service_ = NewService(repository(), std::move(options));
  }

  // The manifest document naming these asset keys (sorted by the caller).
  static std::string ManifestFor(const std::vector<std::pair<std::string, int64_t>>& assets) {
    std::string out = "{\"schemaVersion\":1,\"assets\":[";
    for (size_t i = 0; i < assets.size(); ++i) {
      const auto& [key, size] = assets[i];
      std::string hash = key.substr(3, 64);
      std::string ext = key.substr(68);
      if (i) out += ",";
      out += "{\"key\":\"" + key + "\",\"sha256\":\"" + hash + "\",\"extension\":\"" + ext +
             "\",\"size\":" + std::to_string(size) + "}";
    }
    return out + "]}";
  }

  // A stored release: directory, manifest and row; created at second `at`.
  void AddRelease(const std::string& id, int at, const std::string& manifest = "{\"schemaVersion\":1,\"assets\":[]}",
                  bool preview = false) {
    std::filesystem::create_directories(layout_.Releases + "/" + id);
    std::ofstream(layout_.Manifests + "/" + id + ".json") << manifest;
    Release r;
    r.ID = id;
    r.CreatedAt = SystemTime(std::chrono::seconds(1767225600 + at));
    r.BlogCommit = std::string(40, 'a');
    r.ThemeCommits = {{"theme", std::string(40, 'b')}};
    r.ManifestSHA256 = Sha256Hex(manifest);
    r.ManifestSize = static_cast<int64_t>(manifest.size());
    r.Preview = preview;
    ASSERT_TRUE(repository().Create(Context::Background(), r));
  }

  // Stores content as an asset with extension ext; returns its key.
  std::string AddAsset(const std::string& content, const std::string& ext = "png") {
    std::string hash = Sha256Hex(content);
    std::string key = hash.substr(0, 2) + "/" + hash + "." + ext;
    std::filesystem::create_directories(layout_.Assets + "/" + hash.substr(0, 2));
    std::ofstream(layout_.Assets + "/" + key, std::ios::binary) << content;
    return key;
  }

  std::vector<std::string> ListedIDs() {
    auto list = service_->List(Context::Background());
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    if (list)
      for (const auto& r : *list->Releases) ids.push_back(r.ID);
    return ids;
  }

  // The releases table, as the service sees it.
  Repository repository() { return NewRepository(db_.get()); }
  // The service's options, which a test may change between operations.
  ServiceOptions& options() { return service_->TEST_Options(); }

  vira::testing::TempDir dir_;
  rideroru::Layout layout_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<Service> service_;
  StringWriter log_text_;
  std::shared_ptr<logging::Logger> log_;
};

}  // namespace vira::release

// What vira deploy asks of a service about its assets: one check for all of
// them where the service offers it, one HEAD each where it does not (an
// older service), and the same uploads, counts and warnings either way.
#include "client/deploy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "client/url.h"
#include "http/test_util.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

namespace json = boost::json;
using vira::testing::TempDir;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// What GET /api/v1/service answers.
enum class Info { kAbsent, kNoFeature, kAssetsCheck };

// A vira service in memory: its asset store (key -> stored size, -1 for
// something that is no file), its current release, and every request as
// "<METHOD> <path>" in order.
class FakeVira {
 public:
  // `limits`: what GET /api/v1/service reports.
  explicit FakeVira(Info info, json::object limits = {{"manifestAssets", 20000}, {"manifestBytes", 16777216}})
      : info_(info),
        limits_(std::move(limits)),
        server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  URL url() const { return *ParseURL("http://" + server_.addr()); }
  void Store(const std::string& key, int64_t size) {
    std::lock_guard lock(mu_);
    stored_[key] = size;
  }
  void SetCurrent(std::string archive_sha256, std::string manifest_sha256) {
    std::lock_guard lock(mu_);
    current_ = {std::move(archive_sha256), std::move(manifest_sha256)};
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests by kind: "<METHOD> <path>", the asset paths as one.
  std::map<std::string, int> counts() const {
    std::map<std::string, int> counts;
    for (const std::string& r : requests()) {
      const size_t assets = r.find("/api/v1/assets/");
      ++counts[assets != std::string::npos && !r.ends_with("/check") ? r.substr(0, assets + 15) : r];
    }
    return counts;
  }
  // The bodies of the asset checks, in order.
  std::vector<std::string> checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  static void answer(http::ResponseWriter& w, int status, const json::object& data = {}) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(
        json::serialize(json::object{{"code", status < 300 ? 0 : status * 100}, {"msg", ""}, {"data", data}}));
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    std::string body;
    char buf[4096];
    for (;;) {
      auto n = r.Body().Read(buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    std::lock_guard lock(mu_);
    requests_.push_back(r.method + " " + r.path);
    const std::string assets = "/api/v1/assets/";
    if (r.method == "GET" && r.path == "/api/v1/service") {
      if (info_ == Info::kAbsent) return answer(w, 404);
      json::array features{"preview"};
      if (info_ == Info::kAssetsCheck) features.emplace_back("assets-check");
      return answer(w, 200, {{"features", features}, {"limits", limits_}, {"version", "test"}});
    }
    if (r.method == "GET" && r.path == "/api/v1/releases") {
      json::array releases;
      if (!current_.first.empty())
        releases.push_back(json::object{{"id", "20260101T000000Z-aaaaaa"},
                                        {"archiveSha256", current_.first},
                                        {"manifestSha256", current_.second},
                                        {"isCurrent", true}});
      return answer(
          w, 200,
          {{"currentReleaseId", current_.first.empty() ? json::value(nullptr) : json::value("20260101T000000Z-aaaaaa")},
           {"releases", releases}});
    }
    if (r.method == "POST" && r.path == "/api/v1/assets/check" && info_ == Info::kAssetsCheck) {
      checks_.push_back(body);
      json::array missing, damaged;
      const json::value asked = json::parse(body);
      for (const json::value& a : asked.at("assets").as_array()) {
        std::string key(a.at("key").as_string());
        auto it = stored_.find(key);
        if (it == stored_.end()) {
          missing.emplace_back(key);
        } else if (it->second < 0) {
          damaged.push_back(json::object{{"key", key}, {"reason", "not_regular"}});
        } else if (it->second != a.at("size").as_int64()) {
          damaged.push_back(json::object{{"key", key}, {"reason", "size_mismatch"}, {"size", it->second}});
        }
      }
      return answer(w, 200, {{"damaged", damaged}, {"missing", missing}});
    }
    if (r.path.starts_with(assets) && (r.method == "HEAD" || r.method == "PUT")) {
      std::string name = r.path.substr(assets.size());
      std::string key = name.substr(0, 2) + "/" + name;
      auto it = stored_.find(key);
      if (r.method == "PUT") {
        stored_[key] = static_cast<int64_t>(body.size());
        return answer(w, 201, {{"key", key}, {"created", true}});
      }
      if (it == stored_.end()) return answer(w, 404);
      if (it->second < 0) return answer(w, 409);
      w.Header().Set("Content-Length", std::to_string(it->second));
      w.WriteHeader(200);
      return;
    }
    if (r.method == "POST" && r.path == "/api/v1/releases")
      return answer(w, 201, {{"release", {{"id", "20260102T000000Z-bbbbbb"}, {"isCurrent", true}}}});
    answer(w, 404);
  }

  const Info info_;
  const json::object limits_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> stored_;
  std::pair<std::string, std::string> current_;
  std::vector<std::string> requests_;
  std::vector<std::string> checks_;
  http::testing::TestServer server_;
};

// A site of two pages and five assets.
class Site {
 public:
  Site() {
    write("public/index.html", "<h1>home</h1>");
    write("public/posts/a.html", "<p>a</p>");
    for (int i = 0; i < 5; ++i) write(fmt::format("media/{}.png", i), std::string(10 + i, 'a' + i));
  }
  DeployOptions Options(const FakeVira& service) const {
    DeployOptions o;
    o.Service = service.url();
    o.Token = "vir_token";
    o.SiteDir = dir_ / "public";
    o.AssetsDir = dir_ / "media";
    o.ThemeCommits = {{"main", kCommit}};
    o.BlogCommit = kCommit;
    o.RAZVersion = "1.0.0";
    o.TempDir = dir_.path();
    o.Connections = 3;
    return o;
  }
  // The key of media/<i>.png.
  static std::string Key(int i) {
    std::string hash = Sha256Hex(std::string(10 + i, 'a' + i));
    return hash.substr(0, 2) + "/" + hash + ".png";
  }
  static int64_t Size(int i) { return 10 + i; }

 private:
  void write(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
    ASSERT_TRUE(vira::testing::WriteFileText(dir_ / rel, content));
  }
  TempDir dir_;
};

// The store holds assets 0 and 1 as they are, 2 of another size, 3 as
// something other than a file; 4 is missing.
void FillStore(FakeVira& service) {
  service.Store(Site::Key(0), Site::Size(0));
  service.Store(Site::Key(1), Site::Size(1));
  service.Store(Site::Key(2), 3);
  service.Store(Site::Key(3), -1);
}

TEST(DeployAssetsTest, OneCheckWhereOfferedOneHeadEachElseSameCounts) {
  const struct {
    const char* name;
    Info info;
    std::map<std::string, int> requests;  // by "<METHOD> <path prefix>"
  } cases[] = {
      {"service without the endpoint",
       Info::kAbsent,
       {{"GET /api/v1/service", 1}, {"GET /api/v1/releases", 1}, {"HEAD /api/v1/assets/", 5}}},
      {"service without the feature",
       Info::kNoFeature,
       {{"GET /api/v1/service", 1}, {"GET /api/v1/releases", 1}, {"HEAD /api/v1/assets/", 5}}},
      {"service with the check",
       Info::kAssetsCheck,
       {{"GET /api/v1/service", 1}, {"GET /api/v1/releases", 1}, {"POST /api/v1/assets/check", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    FakeVira service(c.info);
    FillStore(service);
    DeployOptions o = site.Options(service);
    o.DryRun = true;
    auto dry = Deploy(Context::Background(), o);
    ASSERT_TRUE(dry) << dry.error().message();
    EXPECT_EQ(dry->AssetsStored, 2);
    EXPECT_EQ(dry->AssetsMissing, 1);
    EXPECT_EQ(dry->AssetsDamaged, 2);
    EXPECT_EQ(service.counts(), c.requests);

    // For real: a damaged copy stops the deploy, in the same words
    // whichever way it was found.
    o.DryRun = false;
    auto refused = Deploy(Context::Background(), o);
    ASSERT_FALSE(refused);
    const std::string& msg = refused.error().message();
    EXPECT_TRUE(msg == "asset " + Site::Key(2) +
                           ": the stored copy is damaged (3 bytes where the file has 12); deploy again with --repair "
                           "and an admin token to replace it" ||
                msg == "asset " + Site::Key(3) +
                           ": the stored copy is damaged (it is not a regular file); deploy again with --repair and an "
                           "admin token to replace it")
        << msg;

    // With sound copies: the missing one goes up, alone.
    FakeVira sound(c.info);
    for (int i = 0; i < 4; ++i) sound.Store(Site::Key(i), Site::Size(i));
    auto published = Deploy(Context::Background(), site.Options(sound));
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_TRUE(published->Published);
    EXPECT_EQ(published->AssetsUploaded, 1);
    EXPECT_EQ(published->AssetsStored, 4);
    std::map<std::string, int> requests = c.requests;
    requests["PUT /api/v1/assets/"] = 1;
    requests["POST /api/v1/releases"] = 1;
    EXPECT_EQ(sound.counts(), requests);
    EXPECT_EQ(sound.requests().back(), "POST /api/v1/releases");
  }
}

// Nothing to publish: a few requests in all where the service offers the
// check, and the warnings of missing and damaged copies either way.
TEST(DeployAssetsTest, UnchangedReleaseStillTellsOfMissingAndDamagedCopies) {
  for (Info info : {Info::kAbsent, Info::kAssetsCheck}) {
    SCOPED_TRACE(info == Info::kAbsent ? "HEAD each" : "one check");
    Site site;
    FakeVira service(info);
    DeployOptions o = site.Options(service);
    o.DryRun = true;
    auto local = Deploy(Context::Background(), o);
    ASSERT_TRUE(local) << local.error().message();
    service.SetCurrent(local->ArchiveSHA256, local->ManifestSHA256);
    FillStore(service);
    size_t before = service.requests().size();

    o.DryRun = false;
    auto again = Deploy(Context::Background(), o);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->Unchanged);
    EXPECT_FALSE(again->Published);
    EXPECT_EQ(again->AssetsStored, 2);
    EXPECT_EQ(again->AssetsMissing, 1);
    EXPECT_EQ(again->AssetsDamaged, 2);
    EXPECT_EQ(again->AssetsUploaded, 0);
    std::vector<std::string> sent = service.requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    if (info == Info::kAssetsCheck) {
      EXPECT_EQ(sent,
                (std::vector<std::string>{"GET /api/v1/service", "GET /api/v1/releases", "POST /api/v1/assets/check"}));
    } else {
      EXPECT_EQ(sent.size(), 7u);  // the question, the list and five HEADs
    }
  }
}

// The service's own limits stop a site before anything is uploaded, and
// the refusal names the limit: here its manifestAssets, lower than the
// five assets of the site.
TEST(DeployAssetsTest, TheServicesOwnLimitsRefuseBeforeAnyUpload) {
  Site site;
  FakeVira service(Info::kAssetsCheck, {{"manifestAssets", 2}, {"manifestBytes", 16777216}});
  auto refused = Deploy(Context::Background(), site.Options(service));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifest: 5 assets exceed the limit of 2 (the service's manifestAssets)");
  EXPECT_EQ(service.requests(), std::vector<std::string>{"GET /api/v1/service"});
}

}  // namespace
}  // namespace vira::client

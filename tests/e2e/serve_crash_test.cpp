// `vira serve` killed with SIGKILL in the middle of its writing operations:
// concurrent asset uploads, a publish, an activation and a garbage
// collection, each at several moments. After every kill a new service must
// start on the same data directory and find it whole (CheckDataDirectory):
// the release list is the database's, the retained releases and `current`
// are complete, every stored asset hashes to its name, the tokens still let
// their owners in; whatever the service had answered as done is still
// there; and a new asset upload and a new publish succeed. What a crash may
// leave and nothing removes later is counted and printed, not refused.
//
// A kill moment: a share of every request body sent, then a state of the
// data directory awaited (a staging directory, half the site unpacked, a
// new manifest, ...) unless the operation ends first, then a delay. Each
// operation runs on one data directory from kill to kill; each restart must
// have cleared what the kill left before the checks run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "data_dir_check.h"
#include "http/test_util.h"
#include "release_files.h"
#include "testing/temp_dir.h"
#include "vira_server.h"

namespace vira::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using http::testing::RawConn;
using http::testing::RawResponse;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using vira::testing::ListDir;
using vira::testing::ReadFileText;

constexpr int64_t kKeepReleases = 2;
// Many small files in subdirectories, so that unpacking a release and
// removing one take long enough to be caught in the middle; the link count
// of the unpacked directory tells how far unpacking has come.
constexpr int kSiteDirs = 16;
constexpr int kFilesPerDir = 40;
constexpr int kSites = 3;
constexpr size_t kGarbagePerRound = 300;

const std::regex kReleaseID(R"(\d{8}T\d{6}Z-[0-9a-f]{6})");

enum class Await {
  kNothing,
  kAssetStored,       // the first of the uploaded assets has its final name
  kAssetsStored,      // half of them have
  kStaging,           // a new ".stage-" directory
  kHalfUnpacked,      // half the site's directories unpacked into it
  kUnpacked,          // all of them
  kManifest,          // a new stored manifest
  kMoved,             // a new release directory
  kSwitched,          // `current` names another release
  kPruning,           // an older release directory losing its content (or its name)
  kRetiredDeleting,   // a removed release's files being deleted in the background
  kQuarterCollected,  // of this round's garbage, the first quarter deleted
  kHalfCollected,
  kAllCollected,
};

struct KillPoint {
  const char* name;
  double share = 1;  // of every request body sent; below 1 the rest never comes
  Await await = Await::kNothing;
  microseconds delay{0};
};

const KillPoint kAssetPoints[] = {
    {"request heads only", 0},
    {"a third of each body", 0.33, Await::kNothing, milliseconds(2)},
    {"every body sent", 1},
    {"the first asset stored", 1, Await::kAssetStored},
    {"half the assets stored", 1, Await::kAssetsStored},
    {"every body sent, 3 ms on", 1, Await::kNothing, milliseconds(3)},
    {"every body sent, 15 ms on", 1, Await::kNothing, milliseconds(15)},
};

const KillPoint kPublishPoints[] = {
    {"half the body sent", 0.5, Await::kNothing, milliseconds(2)},
    {"staging directory made", 1, Await::kStaging},
    {"half the site unpacked", 1, Await::kHalfUnpacked},
    {"the whole site unpacked", 1, Await::kUnpacked},
    {"manifest stored", 1, Await::kManifest},
    {"release moved into place", 1, Await::kMoved},
    {"current switched", 1, Await::kSwitched},
    {"an older release being removed", 1, Await::kPruning},
    {"a removed release's files being deleted", 1, Await::kRetiredDeleting},
};

const KillPoint kActivatePoints[] = {
    {"request sent", 1},
    {"request sent, 300 us on", 1, Await::kNothing, microseconds(300)},
    {"request sent, 1 ms on", 1, Await::kNothing, milliseconds(1)},
    {"current switched", 1, Await::kSwitched},
    {"request sent, 3 ms on", 1, Await::kNothing, milliseconds(3)},
    {"request sent, 10 ms on", 1, Await::kNothing, milliseconds(10)},
};

const KillPoint kCollectPoints[] = {
    {"request sent", 1},
    {"a quarter collected", 1, Await::kQuarterCollected},
    {"half collected", 1, Await::kHalfCollected},
    {"every file collected", 1, Await::kAllCollected},
    {"request sent, 2 ms on", 1, Await::kNothing, milliseconds(2)},
    {"request sent, 10 ms on", 1, Await::kNothing, milliseconds(10)},
};

// Bytes that differ for every seed.
std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

SiteFiles MakeSite(int n) {
  const std::string label = "site " + std::to_string(n);
  SiteFiles site{{"index.html", "<h1>" + label + "</h1>\n"}};
  for (int d = 0; d < kSiteDirs; ++d) {
    const std::string dir = "part-" + std::to_string(d);
    site[dir] = "<dir>";
    for (int f = 0; f < kFilesPerDir; ++f)
      site[dir + "/page-" + std::to_string(f) + ".html"] =
          "<p>" + label + " " + std::to_string(d * 100 + f) + "</p>" + std::string((d * 31 + f * 17) % 700, 'x');
  }
  return site;
}

// The number of links to path (2 + subdirectories for a directory), -1
// when it is missing.
int LinkCount(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_nlink) : -1;
}

std::string CurrentTarget(const std::string& data) {
  std::error_code ec;
  return fs::read_symlink(data + "/current", ec).string();
}

// One request, sent raw so that it can be cut off anywhere.
struct Request {
  std::string method, path, secret, type, body;

  std::string Head() const {
    return method + " " + path + " HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + secret + "\r\n" +
           (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n";
  }
};

bool Readable(const RawConn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits until the peer has acknowledged everything sent on conn.
void Drain(const RawConn& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  int unsent = 0;
  while (::ioctl(conn.fd(), TIOCOUTQ, &unsent) == 0 && unsent > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(microseconds(100));
}

json::object Data(const std::optional<RawResponse>& r) {
  if (!r) return {};
  boost::system::error_code ec;
  json::value v = json::parse(r->body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data") || !v.at("data").is_object()) return {};
  return v.at("data").as_object();
}

std::string Describe(const std::optional<RawResponse>& r) {
  return r ? std::to_string(r->status) + " " + r->body : "no answer";
}

class ServeCrashTest : public ::testing::Test {
 protected:
  // The assets every release names, and the sites, packed once.
  static void SetUpTestSuite() {
    files_ = new vira::testing::TempDir;
    named_ = new std::vector<Asset>{{Noise(256 << 10, 1), "jpg"}, {Noise(1 << 20, 2), "mp4"}};
    sites_ = new std::map<std::string, SiteFiles>;
    bodies_ = new std::vector<std::string>;
    for (int n = 0; n < kSites; ++n) {
      SiteFiles site = MakeSite(n);
      const std::string folder = WriteRelease(*files_, "site-" + std::to_string(n), site, *named_);
      (*sites_)[Sha256Hex(ReadFileText(folder + "/site.tar.gz"))] = std::move(site);
      bodies_->push_back(ReleaseFormBody(folder));
    }
  }
  static void TearDownTestSuite() {
    delete bodies_;
    delete sites_;
    delete named_;
    delete files_;
  }

  // A service with the assets stored and this many releases published.
  void StartService(int releases) {
    server_ = std::make_unique<ViraServer>("keepReleases: " + std::to_string(kKeepReleases) + "\n");
    for (const Asset& a : *named_) {
      auto r = Send(PutAsset(a));
      ASSERT_TRUE(r && r->status == 201) << Describe(r);
    }
    for (int i = 0; i < releases; ++i) {
      auto r = Send(NextPublish());
      ASSERT_TRUE(r && r->status == 201) << Describe(r);
    }
    had_current_ = releases > 0;
  }

  void TearDown() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::cout << "[  CRASH   ] " << name << ": " << kills_ << " kills, " << inconsistent_ << " inconsistent states\n";
    RecordProperty("kills", kills_);
    RecordProperty("inconsistent_states", inconsistent_);
  }

  std::string data() const { return server_->data_dir(); }

  Request PutAsset(const Asset& a) const {
    return {"PUT", "/api/v1/assets/" + a.FileName(), server_->deploy_secret(), "application/octet-stream", a.content};
  }
  Request NextPublish() {
    return {"POST", "/api/v1/releases", server_->deploy_secret(),
            "multipart/form-data; boundary=" + std::string(kFormBoundary), (*bodies_)[next_site_++ % kSites]};
  }
  Request Get(const std::string& path, const std::string& secret) const { return {"GET", path, secret, "", ""}; }

  std::optional<RawResponse> Send(const Request& r) const {
    RawConn conn(server_->address());
    if (!conn.Send(r.Head() + r.body)) return std::nullopt;
    return conn.ReadResponse();
  }

  // What the data directory held before a request, so that the request's
  // own traces stand out; files: the paths a state is judged by.
  struct Watch {
    std::set<std::string> releases, manifests;
    std::string current;
    std::vector<std::string> files;
  };

  Watch Snapshot(std::vector<std::string> files = {}) const {
    return {ListDir(data() + "/releases"), ListDir(data() + "/manifests"), CurrentTarget(data()), std::move(files)};
  }

  // A name in dir, not in before, that begins with prefix ("" for any
  // name not beginning with ".").
  static std::string NewEntry(const std::string& dir, const std::set<std::string>& before, const std::string& prefix) {
    for (const std::string& name : ListDir(dir))
      if (!before.contains(name) && (prefix.empty() ? !name.starts_with(".") : name.starts_with(prefix))) return name;
    return "";
  }

  size_t Missing(const std::vector<std::string>& files, size_t upto) const {
    size_t missing = 0;
    for (size_t i = 0; i < upto && i < files.size(); ++i) missing += LinkCount(files[i]) < 0;
    return missing;
  }

  bool Reached(Await a, const Watch& w) const {
    const std::string releases = data() + "/releases";
    switch (a) {
      case Await::kNothing: return true;
      case Await::kAssetStored:
      case Await::kAssetsStored: {
        size_t stored = w.files.size() - Missing(w.files, w.files.size());
        return stored >= (a == Await::kAssetStored ? 1 : w.files.size() / 2);
      }
      case Await::kStaging: return !NewEntry(releases, w.releases, ".stage-").empty();
      case Await::kHalfUnpacked:
      case Await::kUnpacked: {
        const std::string stage = NewEntry(releases, w.releases, ".stage-");
        const int want = 2 + (a == Await::kUnpacked ? kSiteDirs : kSiteDirs / 2);
        return !stage.empty() && LinkCount(releases + "/" + stage + "/release") >= want;
      }
      case Await::kManifest: return !NewEntry(data() + "/manifests", w.manifests, "").empty();
      case Await::kMoved: return !NewEntry(releases, w.releases, "").empty();
      case Await::kSwitched: {
        const std::string now = CurrentTarget(data());
        return !now.empty() && now != w.current;
      }
      case Await::kPruning:
        for (const std::string& name : w.releases)
          if (std::regex_match(name, kReleaseID) && LinkCount(releases + "/" + name) < 2 + kSiteDirs) return true;
        return false;
      case Await::kRetiredDeleting:
        for (const std::string& name : ListDir(releases))
          if (name.starts_with(".removing-") && LinkCount(releases + "/" + name) < 2 + kSiteDirs) return true;
        return false;
      case Await::kQuarterCollected: return Missing(w.files, w.files.size() / 4) == w.files.size() / 4;
      case Await::kHalfCollected: return Missing(w.files, w.files.size() / 2) == w.files.size() / 2;
      case Await::kAllCollected: return Missing(w.files, w.files.size()) == w.files.size();
    }
    return false;
  }

  // Sends the requests together and kills the service at p's moment. The
  // answers that came before the kill, by request.
  std::vector<std::optional<RawResponse>> KillDuring(const std::vector<Request>& requests, const KillPoint& p,
                                                     const Watch& watch) {
    std::vector<std::unique_ptr<RawConn>> conns;
    size_t longest = 0;
    for (const Request& r : requests) {
      conns.push_back(std::make_unique<RawConn>(server_->address()));
      conns.back()->Send(r.Head());
      longest = std::max(longest, r.body.size());
    }
    // Round robin in blocks, so that concurrent uploads advance together.
    constexpr size_t kBlock = 64 * 1024;
    for (size_t at = 0; at < longest; at += kBlock)
      for (size_t i = 0; i < requests.size(); ++i) {
        const size_t limit = static_cast<size_t>(p.share * static_cast<double>(requests[i].body.size()));
        if (at < limit) conns[i]->Send(std::string_view(requests[i].body).substr(at, std::min(kBlock, limit - at)));
      }

    std::string moment = p.await == Await::kNothing ? "request sent" : "awaited state seen";
    if (p.share < 1) {
      for (const auto& c : conns) Drain(*c);
      moment = "body cut off";
    } else {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (!Reached(p.await, watch)) {
        if (std::all_of(conns.begin(), conns.end(), [](const auto& c) { return Readable(*c); })) {
          moment = "the operation ended first";
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          moment = "not seen in time";
          break;
        }
        std::this_thread::sleep_for(microseconds(100));
      }
    }
    std::this_thread::sleep_for(p.delay);
    // What is there was answered before the kill.
    std::vector<std::optional<RawResponse>> answers;
    size_t answered = 0;
    for (const auto& c : conns) {
      answers.push_back(Readable(*c) ? c->ReadResponse() : std::nullopt);
      answered += answers.back().has_value();
    }
    server_->Kill();
    ++kills_;
    moment_ = moment + ", " + std::to_string(answered) + "/" + std::to_string(conns.size()) + " answered";
    return answers;
  }

  // Starts the service again on the data directory and checks it; then a
  // new asset upload and a new publish must succeed. more adds the
  // operation's own checks. Every problem makes the state inconsistent.
  void Recover(const KillPoint& p, const std::function<void(const DataDirFindings&, std::vector<std::string>&)>& more) {
    ASSERT_TRUE(server_->Restart()) << "no new service after the kill at " << p.name << ": " << server_->Stderr();
    DataDirFindings found = Check();
    // The new service cleared what the kill left before it listened.
    if (!found.leftovers.empty())
      found.problems.push_back("left after the restart: " + DescribeLeftovers(found.leftovers));
    more(found, found.problems);
    PostCrashWork(found.problems);
    std::cout << "[  KILLED  ] " << p.name << " (" << moment_ << "); left: " << DescribeLeftovers(found.leftovers)
              << "\n";
    if (found.problems.empty()) return;
    ++inconsistent_;
    std::string text;
    for (const std::string& problem : found.problems) text += "\n  " + problem;
    ADD_FAILURE() << "inconsistent after the kill at " << p.name << " (" << moment_ << "):" << text;
  }

  DataDirFindings Check() {
    DataDirExpectations e{data(), kKeepReleases, *sites_, had_current_, {}, "", {"ci", "root"}};
    auto list = Send(Get("/api/v1/releases", server_->admin_secret()));
    json::object listed = Data(list);
    if (listed.contains("releases")) {
      for (const auto& r : listed.at("releases").as_array()) e.listed.emplace_back(r.at("id").as_string());
      if (listed.at("currentReleaseId").is_string()) e.listed_current = listed.at("currentReleaseId").as_string();
    }
    DataDirFindings found = CheckDataDirectory(e);
    if (!list || list->status != 200) found.problems.push_back("listing releases answered " + Describe(list));
    if (auto r = Send(Get("/api/v1/releases", server_->deploy_secret())); !r || r->status != 200)
      found.problems.push_back("the deploy token no longer lists releases: " + Describe(r));
    if (auto r = Send(Get("/api/v1/tokens", server_->admin_secret())); !r || r->status != 200)
      found.problems.push_back("the admin token no longer lists tokens: " + Describe(r));
    had_current_ = had_current_ || !found.current.empty();
    // A release that retention had begun to remove is still listed until
    // the next retention run, but must not become current.
    for (const std::string& id : found.half_removed) {
      auto r = Send({"POST", "/api/v1/releases/" + id + "/activate", server_->admin_secret(), "", ""});
      if (!r || r->status == 200)
        found.problems.push_back("activating the half-removed release " + id + " answered " + Describe(r));
    }
    return found;
  }

  void PostCrashWork(std::vector<std::string>& problems) {
    const Asset fresh{"an asset uploaded after kill " + std::to_string(kills_) + " of " + server_->data_dir(), "png"};
    if (auto r = Send(PutAsset(fresh)); !r || r->status != 201)
      problems.push_back("a new asset upload answered " + Describe(r));
    auto published = Send(NextPublish());
    const json::object view = Data(published);
    const std::string id = view.contains("release") ? std::string(view.at("release").at("id").as_string()) : "";
    if (!published || published->status != 201 || id.empty()) {
      problems.push_back("a new publish answered " + Describe(published));
    } else if (CurrentTarget(data()) != "releases/" + id) {
      problems.push_back("the new release " + id + " is not current");
    }
  }

  // The whole state once more, with what the last recovery added.
  void ExpectFinalStateWhole() {
    DataDirFindings found = Check();
    for (const std::string& problem : found.problems) ADD_FAILURE() << problem;
  }

  // Starts a service with this many releases, runs round at every kill
  // point in turn on its data directory (round kills the service and
  // recovers it), then checks the whole state once more. A fatal failure
  // ends the run.
  void KillAtEach(int releases, std::span<const KillPoint> points, const std::function<void(const KillPoint&)>& round) {
    ASSERT_NO_FATAL_FAILURE(StartService(releases));
    for (const KillPoint& p : points) {
      SCOPED_TRACE(p.name);
      round(p);
      if (HasFatalFailure()) return;
    }
    ExpectFinalStateWhole();
  }

  static inline vira::testing::TempDir* files_ = nullptr;
  static inline std::vector<Asset>* named_ = nullptr;
  static inline std::map<std::string, SiteFiles>* sites_ = nullptr;  // by archive SHA-256
  static inline std::vector<std::string>* bodies_ = nullptr;         // of the release uploads

  std::unique_ptr<ViraServer> server_;
  size_t next_site_ = 0;
  bool had_current_ = false;
  int kills_ = 0, inconsistent_ = 0;
  std::string moment_;
};

// What answered as done must have survived the kill.
void ExpectStored(const std::vector<Asset>& assets, const std::vector<std::optional<RawResponse>>& answers,
                  const DataDirFindings& found, std::vector<std::string>& problems) {
  for (size_t i = 0; i < assets.size(); ++i)
    if (answers[i] && answers[i]->status / 100 == 2 && !found.assets.contains(assets[i].Key()))
      problems.push_back("asset " + assets[i].Key() + " answered " + std::to_string(answers[i]->status) +
                         " is not stored whole");
}

// The first kill comes before any release exists, so `current` is absent.
TEST_F(ServeCrashTest, ConcurrentAssetUploads) {
  constexpr size_t kSizes[] = {1 << 10, 64 << 10, 512 << 10, 2 << 20};
  constexpr const char* kExtensions[] = {"svg", "webp", "pdf", "webm"};
  uint32_t seed = 100;
  KillAtEach(0, kAssetPoints, [&](const KillPoint& p) {
    std::vector<Asset> assets;
    std::vector<Request> puts;
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      assets.push_back({Noise(kSizes[i], ++seed), kExtensions[i]});
      puts.push_back(PutAsset(assets.back()));
      paths.push_back(data() + "/assets/" + assets.back().Key());
    }
    auto answers = KillDuring(puts, p, Snapshot(paths));
    Recover(p, [&](const DataDirFindings& found, std::vector<std::string>& problems) {
      ExpectStored(assets, answers, found, problems);
      // The cut-off uploads go through when sent again, and store the bytes.
      for (const Asset& a : assets) {
        auto again = Send(PutAsset(a));
        if (!again || (again->status != 201 && again->status != 200))
          problems.push_back("uploading " + a.Key() + " again answered " + Describe(again));
        else if (ReadFileText(data() + "/assets/" + a.Key()) != a.content)
          problems.push_back("asset " + a.Key() + " uploaded again does not hold its bytes");
      }
    });
  });
}

// Two releases at the start: every publish also removes an older one.
TEST_F(ServeCrashTest, Publish) {
  KillAtEach(2, kPublishPoints, [&](const KillPoint& p) {
    auto answers = KillDuring({NextPublish()}, p, Snapshot());
    Recover(p, [&](const DataDirFindings& found, std::vector<std::string>& problems) {
      // The release the client was told about is the current one.
      const json::object published = Data(answers[0]);
      if (answers[0] && answers[0]->status == 201 &&
          found.current != std::string(published.at("release").at("id").as_string()))
        problems.push_back("a publish answered 201, but current is " + found.current);
    });
  });
}

TEST_F(ServeCrashTest, Activation) {
  KillAtEach(2, kActivatePoints, [&](const KillPoint& p) {
    // The newest release is current; the one before it is activated.
    json::object list = Data(Send(Get("/api/v1/releases", server_->admin_secret())));
    std::string older;
    for (const auto& r : list.at("releases").as_array())
      if (older.empty() && r.at("isCurrent") == false) older = r.at("id").as_string();
    ASSERT_FALSE(older.empty());
    const Request activate{"POST", "/api/v1/releases/" + older + "/activate", server_->admin_secret(), "", ""};
    auto answers = KillDuring({activate}, p, Snapshot());
    Recover(p, [&](const DataDirFindings& found, std::vector<std::string>& problems) {
      if (answers[0] && answers[0]->status == 200 && found.current != older)
        problems.push_back("activation of " + older + " answered 200, but current is " + found.current);
    });
  });
}

// One release keeps the assets it names from being collected.
TEST_F(ServeCrashTest, GarbageCollection) {
  uint32_t seed = 1000;
  KillAtEach(1, kCollectPoints, [&](const KillPoint& p) {
    // Unreferenced assets, put into the store as an upload would leave them.
    std::vector<std::string> garbage;
    for (size_t i = 0; i < kGarbagePerRound; ++i) {
      const Asset a{Noise(1024, ++seed), "woff"};
      const std::string shard = data() + "/assets/" + a.Key().substr(0, 2);
      fs::create_directories(shard);
      fs::permissions(shard, fs::perms(0755));
      vira::testing::WriteFileText(shard + "/" + a.FileName(), a.content);
      fs::permissions(shard + "/" + a.FileName(), fs::perms(0644));
      garbage.push_back(shard + "/" + a.FileName());
    }
    // Collected in key order.
    std::sort(garbage.begin(), garbage.end());
    const Request collect{"POST", "/api/v1/maintenance/gc", server_->admin_secret(), "application/json",
                          R"({"dryRun":false})"};
    auto answers = KillDuring({collect}, p, Snapshot(garbage));
    Recover(p, [&](const DataDirFindings&, std::vector<std::string>& problems) {
      if (answers[0] && answers[0]->status == 200 && Missing(garbage, garbage.size()) != garbage.size())
        problems.push_back("garbage collection answered 200, but garbage remains");
    });
  });
}

}  // namespace
}  // namespace vira::e2e

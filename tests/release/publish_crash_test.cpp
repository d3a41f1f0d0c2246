// A publish killed at any moment leaves a data directory that opens and
// lists cleanly: `current` names a complete release, and nothing but
// ".upload-" and ".stage-" leftovers and complete release directories
// remain.
//
// A child process publishes and parks itself at a chosen point (its body
// reader, its clock and its logger tell the parent and then wait forever);
// the parent kills it with SIGKILL there. Unpacking has no such hook, so
// the parent watches for unpacked files and kills then; the clock
// parks the child right after unpacking in case the parent looks too late.
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <thread>

#include "database/database.h"
#include "publish_fixtures.h"
#include "release/current_link.h"

namespace vira::release {
namespace {

#ifdef _WIN32
TEST(PublishCrashTest, KilledPublishLeavesAConsistentDataDirectory) {
  GTEST_SKIP() << "the publish runs in a forked child that takes this process's service and data directory along to "
                  "the point where it is killed; Windows has no fork";
}
#else

namespace fs = std::filesystem;
using testing::FormBody;
using testing::FormContentType;
using testing::TestRequest;
using testing::UploadParts;
using vira::testing::ListDir;

const std::string kOld1 = "20260101T000001Z-0000a1";
const std::string kOld2 = "20260101T000002Z-0000a2";

// Tells the parent through fd, then waits for the kill.
[[noreturn]] void Park(int fd) {
  (void)!::write(fd, "p", 1);
  for (;;) ::pause();
}

// The body, parking once `stop_at` bytes have been handed out.
class ParkingReader final : public Reader {
 public:
  ParkingReader(std::string text, size_t stop_at, int notify)
      : text_(std::move(text)), left_(stop_at), notify_(notify) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) Park(notify_);
    VIRA_TRY(size_t n, text_.Read(buf.first(std::min(buf.size(), left_))));
    left_ -= n;
    return n;
  }

 private:
  StringReader text_;
  size_t left_;
  int notify_;
};

// Parks at the first log line: the retention warning, written after the row
// insert, the switch and the prune.
class ParkingWriter final : public Writer {
 public:
  explicit ParkingWriter(int notify) : notify_(notify) {}
  Result<void> Write(std::string_view) override { Park(notify_); }

 private:
  int notify_;
};

enum class Stop { kBody, kClock, kUnpacking, kRetention };

struct Case {
  const char* name;
  Stop stop;
  double body_fraction = 0;  // kBody: where in the body, as a share of the archive part
  int clock_call = 0;        // kClock: the clock's call that parks (1: ID, 2: creation time)
  // What the kill leaves: upload and staging directories, the new release's
  // directory, whether its row exists, whether it is current.
  bool upload, stage, directory, row, current;
  bool preview = false;  // a publish that does not go live
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"reading the metadata part", Stop::kBody, -1, 0, false, false, false, false, false},
    {"spooling the archive", Stop::kBody, 0.5, 0, true, false, false, false, false},
    {"archive received, no ID drawn yet", Stop::kClock, 0, 1, true, false, false, false, false},
    {"unpacking", Stop::kUnpacking, 0, 0, true, true, false, false, false},
    {"moved into place, row not inserted", Stop::kClock, 0, 2, true, true, true, false, false},
    {"after the row insert, switch and prune", Stop::kRetention, 0, 0, true, true, true, true, true},
    {"preview: unpacking", Stop::kUnpacking, 0, 0, true, true, false, false, false, true},
    {"preview: moved into place, row not inserted", Stop::kClock, 0, 2, true, true, true, false, false, true},
    {"preview: after the row insert and prune", Stop::kRetention, 0, 0, true, true, true, true, false, true},
};

class PublishCrashTest : public testing::PublishFixture, public ::testing::WithParamInterface<Case> {
 protected:
  static void SetUpTestSuite() {
    // Thousands of files, so unpacking lasts long enough to be caught.
    std::map<std::string, std::string> files;
    for (int d = 0; d < 40; ++d) {
      std::string dir = "section-" + std::to_string(d);
      files[dir] = "<dir>";
      for (int f = 0; f < 75; ++f)
        files[dir + "/page-" + std::to_string(f) + ".html"] =
            "<p>page " + std::to_string(d * 100 + f) + "</p>" + std::string(f * 37 % 2000, 'x');
    }
    site_ = new std::map<std::string, std::string>(std::move(files));
    archive_ = new std::string(testing::ArchiveOf(*site_));
  }
  static void TearDownTestSuite() {
    delete site_;
    delete archive_;
  }

  // Publishes in a child that is killed at the case's point.
  void PublishAndKill(const Case& c, const std::string& body, const Limits& limits, int64_t keep) {
    int notify[2];
    ASSERT_EQ(::pipe(notify), 0);
    const size_t archive_at = body.find(*archive_);
    size_t stop_at = body.size() + 1;
    if (c.stop == Stop::kBody)
      stop_at = c.body_fraction < 0 ? 50 : archive_at + static_cast<size_t>(c.body_fraction * archive_->size());
    const int clock_call = c.stop == Stop::kUnpacking ? 2 : c.clock_call;

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(notify[0]);
      auto db = database::Open(Context::Background(), layout_.Database);
      if (!db) ::_exit(10);
      int calls = 0;
      ParkingWriter log_out(notify[1]);
      Service service(NewRepository(db->get()), {.Layout = layout_,
                                                 .VIRAVersion = "0.2.0",
                                                 .Limits = limits,
                                                 .KeepReleases = keep,
                                                 .KeepPreviews = keep,
                                                 .Logger = std::make_shared<logging::Logger>(log_out),
                                                 .Now = [&] {
                                                   if (++calls == clock_call) Park(notify[1]);
                                                   return SystemTime(std::chrono::seconds(1772600767));
                                                 }});
      TestRequest request(FormContentType(), static_cast<int64_t>(body.size()),
                          std::make_unique<ParkingReader>(body, stop_at, notify[1]));
      ::_exit(service.Publish(Context::Background(), &request, token_, {.Preview = c.preview}) ? 11 : 12);
    }
    ::close(notify[1]);
    bool parked = WaitForStop(c, pid, notify[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(notify[0]);
    ASSERT_TRUE(parked) << "the child ended on its own with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }

  // True once the child parked (or, when unpacking, has begun writing files).
  bool WaitForStop(const Case& c, pid_t pid, int notify) {
    for (;;) {
      pollfd p{notify, POLLIN, 0};
      if (::poll(&p, 1, c.stop == Stop::kUnpacking ? 0 : -1) > 0) {
        char byte;
        return ::read(notify, &byte, 1) == 1;
      }
      if (c.stop != Stop::kUnpacking) continue;
      if (Unpacking()) {
        caught_unpacking_ = true;
        return true;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // Whether files of the site have begun to appear anywhere in releases/
  // (the spooled archive aside).
  bool Unpacking() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(layout_.Releases, ec)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".upload-") || name == kOld1 || name == kOld2) continue;
      for (fs::recursive_directory_iterator it(entry.path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) return true;
    }
    return false;
  }

  // Checks what a kill may leave and returns the new release's ID, if any.
  std::string ExpectConsistent(const Case& c, Service& service) {
    auto list = service.List(Context::Background());
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return "";
    std::set<std::string> rows;
    for (const auto& r : *list->Releases) rows.insert(r.ID);

    bool upload = false, stage = false;
    std::string fresh;  // the new release's directory, if it got that far
    for (const std::string& name : ListDir(layout_.Releases)) {
      SCOPED_TRACE(name);
      if (name.starts_with(".upload-")) {
        upload = true;
      } else if (name.starts_with(".stage-")) {
        stage = true;
      } else {
        // A release directory is only ever complete, with its manifest
        // (kOld2's manifest is made unremovable for the retention case).
        EXPECT_TRUE(ValidID(name));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(layout_.Releases + "/" + name)));
        if (name != kOld2 || c.stop != Stop::kRetention) {
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout_.Manifests + "/" + name + ".json")));
        }
        if (name != kOld1 && name != kOld2) {
          fresh = name;
          auto tree = testing::ReadTree(layout_.Releases + "/" + name);
          EXPECT_TRUE(tree == *site_) << "an incomplete tree of " << tree.size() << " of " << site_->size()
                                      << " entries";
        }
      }
    }
    for (const std::string& name : ListDir(layout_.Manifests)) {
      SCOPED_TRACE(name);
      // Manifests of releases; a crashed private write leaves a dot file.
      EXPECT_TRUE(name.starts_with(".") || (name.ends_with(".json") && ValidID(name.substr(0, name.size() - 5))));
    }
    if (!list->CurrentID.empty()) {
      EXPECT_TRUE(rows.contains(list->CurrentID));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(layout_.Releases + "/" + list->CurrentID)));
      EXPECT_TRUE(fs::is_regular_file(layout_.Manifests + "/" + list->CurrentID + ".json"));
    }

    EXPECT_EQ(upload, c.upload);
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(!fresh.empty(), c.directory);
    EXPECT_EQ(!fresh.empty() && rows.contains(fresh), c.row);
    EXPECT_EQ(!fresh.empty() && list->CurrentID == fresh, c.current);
    if (!c.current) {
      EXPECT_EQ(list->CurrentID, kOld1);
    }
    return fresh;
  }

  static inline std::map<std::string, std::string>* site_ = nullptr;
  static inline std::string* archive_ = nullptr;
  bool caught_unpacking_ = false;
};

TEST_P(PublishCrashTest, KilledPublishLeavesAConsistentDataDirectory) {
  const Case& c = GetParam();
  AddRelease(kOld1, 1);
  ASSERT_TRUE(switchCurrent(layout_, kOld1));
  int64_t keep = 10;
  if (c.stop == Stop::kRetention) {
    // A release whose prune fails, so retention logs (and the child parks):
    // for a preview, an older preview.
    AddRelease(kOld2, 2, "{\"schemaVersion\":1,\"assets\":[]}", c.preview);
    fs::remove(layout_.Manifests + "/" + kOld2 + ".json");
    fs::create_directories(layout_.Manifests + "/" + kOld2 + ".json/in-the-way");
    keep = 1;
  }
  Limits limits = options().Limits;
  limits.Entries = 10000;
  const std::string body = FormBody(UploadParts(ManifestOf({}), *archive_));
  limits.RequestBytes = static_cast<int64_t>(body.size());
  // The child opens the database itself; nothing of this process's handle
  // crosses the fork.
  service_.reset();
  db_.reset();

  PublishAndKill(c, body, limits, keep);
  if (HasFatalFailure()) return;
  Case want = c;
  if (c.stop == Stop::kUnpacking) {
    RecordProperty("caught_unpacking", caught_unpacking_ ? "yes" : "no");
    // Looked too late: the clock parked the child once the tree was moved.
    if (!caught_unpacking_) want.directory = true;
  }

  // A fresh start on what the kill left.
  auto db = database::Open(Context::Background(), layout_.Database);
  ASSERT_TRUE(db) << db.error().message();
  Service service(NewRepository(db->get()),
                  {.Layout = layout_, .VIRAVersion = "0.2.0", .Limits = limits, .Logger = nullptr, .Now = [] {
                     return SystemTime(std::chrono::seconds(1772600800));
                   }});
  std::string fresh = ExpectConsistent(want, service);
  if (c.row) {
    auto row = NewRepository(db->get()).Get(Context::Background(), fresh);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Preview, c.preview);
  }
  if (c.stop == Stop::kRetention) {
    // Its manifest could not be removed, so its directory was left alone.
    EXPECT_TRUE(fs::exists(layout_.Releases + "/" + kOld2));
  }

  // The leftovers stand in nobody's way.
  auto request = TestRequest::Form(body);
  auto again = service.Publish(Context::Background(), request.get(), token_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Release.ID, fresh);
  EXPECT_EQ(service.List(Context::Background())->CurrentID, again->Release.ID);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, PublishCrashTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });
#endif

}  // namespace
}  // namespace vira::release

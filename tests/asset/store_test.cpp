/*
 * Runs the asset store against real files in temporary directories and checks both the returned
 * result and what is left on disk. A key names content by its hash, and its first two characters
 * are the shard directory under the root, so tests derive a key with KeyOf and then look at that
 * path themselves. StoreTest opens a store limited to 1000 bytes; its Put and Repair helpers wrap
 * a string in a SteeredReader, and other tests build that reader directly to break, cancel or
 * count the reading. WrongKindsTest makes a new root for each arrangement and expects the same
 * conflict from Put, Head and Repair.
 */
#include "asset/store.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asset/asset_fixture.h"
#include "asset/key.h"
#include "base/context.h"
#include "testing/file_identity.h"
#include "testing/links.h"
#include "testing/matchers.h"

namespace vira::asset {
namespace {

namespace fs = std::filesystem;

using testing::Bytes;
using testing::DotFiles;
using testing::KeyOf;
using testing::ModeOf;
using testing::ReadFileText;
using testing::SteeredReader;
using testing::TempDir;
using testing::WriteFileText;
using vira::testing::FileIdentity;
using vira::testing::FsPath;
using vira::testing::HasError;
using vira::testing::HasErrorMessage;
using vira::testing::IsOk;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/assets";
    ASSERT_TRUE(fs::create_directory(FsPath(root_)));
    // The limit of 1000 bytes is what the boundary tests count on: Bytes(1000) must fit, and
    // Bytes(1001) or more must not.
    auto store = NewStore(root_, 1000);
    ASSERT_THAT(store, IsOk());
    store_ = *store;
  }

  // The key already holds its shard as a leading path part, so a key "ab/abcd.png" is the file
  // root_/ab/abcd.png, and ShardOf gives root_/ab.
  std::string PathOf(const std::string& key) const { return root_ + "/" + key; }
  std::string ShardOf(const std::string& key) const { return root_ + "/" + key.substr(0, 2); }

  // The reader lives only for this call, so each Put gets a fresh body at offset 0. Tests that
  // need a hook, a cancelled context or the read count build their own reader and call store_
  // directly.
  Result<PutResult> Put(const std::string& key, std::string content) {
    SteeredReader body(std::move(content));
    return store_.Put(Context::Background(), key, &body);
  }
  Result<RepairResult> Repair(const std::string& key, std::string content) {
    SteeredReader body(std::move(content));
    return store_.Repair(Context::Background(), key, &body);
  }

  TempDir dir_;
  std::string root_;
  // Default-constructed, and so unavailable, until SetUp assigns the opened store.
  Store store_;
};

TEST(NewStoreTest, RefusesBadRoots) {
  TempDir dir;
  std::string real = dir.path() + "/real";
  ASSERT_TRUE(fs::create_directory(FsPath(real)));
  WriteFileText(dir.path() + "/file", "x");
  struct Case {
    std::string name, root;
    int64_t max_bytes;
    std::string want_error;
  };
  // Each row breaks one rule: the rows with a bad root carry a valid limit of 10, and those with a
  // bad limit name a real directory. The blank root includes a no-break space, so trimming ASCII
  // whitespace alone would not catch it.
  const Case cases[] = {
      {"empty root", "", 10, "asset store root is required"},
      {"blank root", " \t\n\u00a0", 10, "asset store root is required"},
      {"zero limit", real, 0, "asset store size limit must be positive"},
      {"negative limit", real, -1, "asset store size limit must be positive"},
      {"missing", dir.path() + "/missing", 10,
       "inspect asset store root: lstat " + dir.path() + "/missing: no such file or directory"},
      {"regular file", dir.path() + "/file", 10, "asset store root must be a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewStore(c.root, c.max_bytes);
    EXPECT_THAT(store, HasErrorMessage(c.want_error));
  }
}

// A link to a directory is refused as the root, with a trailing slash too.
TEST(NewStoreTest, RefusesALinkAsTheRoot) {
  TempDir dir;
  ASSERT_TRUE(fs::create_directory(FsPath(dir.path() + "/real")));
  if (auto reason = vira::testing::MakeSymlinkOrSkipReason(dir.path() + "/real", dir.path() + "/link"))
    GTEST_SKIP() << *reason;
  // POSIX lookup follows a link whose path ends in a slash, so inspecting "link/" as given would
  // report the directory behind it. The slash has to go before the root is inspected.
  for (const std::string& root : {dir.path() + "/link", dir.path() + "/link/"}) {
    SCOPED_TRACE(root);
    EXPECT_THAT(NewStore(root, 10), HasErrorMessage("asset store root must not be a symbolic link"));
  }
}

// The root is cleaned and made absolute once, so later changes of the
// working directory do not move the store. Its name is UTF-8 everywhere,
// also where Windows' ANSI code page cannot spell it.
TEST(NewStoreTest, ResolvesRelativeUncleanRoot) {
  for (const std::string name : {"assets", "\xD0\xB0\xD0\xBA\xD1\x82\xD0\xB8\xD0\xB2\xD1\x8B"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_TRUE(fs::create_directory(FsPath(dir.path() + "/" + name)));
    // The working directory belongs to the whole process, so it is put back before the ASSERT that
    // could leave the test. The Put below then runs from another directory than NewStore did,
    // which a root kept in relative form would not survive.
    const std::string cwd = vira::testing::CurrentDir();
    vira::testing::ChangeDir(dir.path());
    // Cleaned as text, "./x/../assets//" becomes "assets". No directory x exists, so resolving the
    // parts one by one on disk would fail.
    auto store = NewStore("./x/../" + name + "//", 10);
    vira::testing::ChangeDir(cwd);
    ASSERT_THAT(store, IsOk());
    EXPECT_EQ(store->Limit(), 10);
    std::string key = KeyOf("tiny", "pdf");
    SteeredReader body("tiny");
    ASSERT_THAT(store->Put(Context::Background(), key, &body), IsOk());
    EXPECT_EQ(ReadFileText(dir.path() + "/" + name + "/" + key), "tiny");
  }
}

TEST(StoreAbsentTest, EveryOperationReportsUnavailable) {
  Store absent;
  EXPECT_EQ(absent.Limit(), 0);
  SteeredReader body("x");
  std::string key = KeyOf("x", "png");
  auto put = absent.Put(Context::Background(), key, &body);
  auto head = absent.Head(Context::Background(), key);
  auto repair = absent.Repair(Context::Background(), key, &body);
  // A Result tests true on success, so this requires all three to have failed before error() is
  // read from each.
  ASSERT_FALSE(put || head || repair);
  for (const auto* err : {&put.error(), &head.error(), &repair.error()})
    EXPECT_EQ(err->message(), "asset store is unavailable");
}

TEST_F(StoreTest, RefusesMissingBodyAndBadKey) {
  std::string key = KeyOf("x", "png");
  auto put = store_.Put(Context::Background(), key, nullptr);
  auto repair = store_.Repair(Context::Background(), key, nullptr);
  ASSERT_FALSE(put || repair);
  EXPECT_EQ(put.error().message(), "asset upload body is required");
  EXPECT_EQ(repair.error().message(), "asset upload body is required");

  // Only the extension's case changes, from "png" to "PNG", so the hash part is still right and
  // the refusal can come only from the form of the key.
  std::string upper = key.substr(0, key.size() - 3) + "PNG";
  auto bad_put = Put(upper, "x");
  auto bad_head = store_.Head(Context::Background(), upper);
  auto bad_repair = Repair(upper, "x");
  ASSERT_FALSE(bad_put || bad_head || bad_repair);
  for (const auto* err : {&bad_put.error(), &bad_head.error(), &bad_repair.error()})
    EXPECT_TRUE(Is(*err, ErrInvalidAssetKey)) << err->message();
  EXPECT_TRUE(DotFiles(root_).empty());
}

TEST_F(StoreTest, PutStoresOnceWithPublicModes) {
  // With umask 077 a plain create would give 0600 for the file and 0700 for the shard, not the
  // 0644 and 0755 expected below. The umask is process-wide, so it is restored before the first
  // ASSERT that could leave the test.
  mode_t old_umask = ::umask(077);    // the modes must not depend on it
  std::string content = Bytes(1000);  // exactly the limit
  std::string key = KeyOf(content, "jpg");
  auto first = Put(key, content);
  ::umask(old_umask);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Key, key);
  EXPECT_EQ(first->Size, 1000);
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->MediaType, "image/jpeg");
  EXPECT_EQ(ReadFileText(PathOf(key)), content);
  if (vira::testing::kHostHasModes) {
    EXPECT_EQ(ModeOf(PathOf(key)), 0644);
    EXPECT_EQ(ModeOf(ShardOf(key)), 0755);
  }

  // Age the stored file so that any rewrite would show.
  const auto old_time = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1000000000)));
  fs::last_write_time(FsPath(PathOf(key)), old_time);
  const std::string before = FileIdentity(PathOf(key));
  // Two empty identities would compare equal, and the check after the second Put would then prove
  // nothing.
  ASSERT_NE(before, "");

  auto second = Put(key, content);
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->Size, 1000);
  // An unchanged identity rules out a new file moved over the old one, and the unchanged time
  // below rules out the same bytes written again in place.
  EXPECT_EQ(FileIdentity(PathOf(key)), before);
  EXPECT_EQ(fs::last_write_time(FsPath(PathOf(key))), old_time);
  EXPECT_TRUE(DotFiles(ShardOf(key)).empty());

  auto head = store_.Head(Context::Background(), key);
  ASSERT_THAT(head, IsOk());
  EXPECT_EQ(head->Key, key);
  EXPECT_EQ(head->Size, 1000);
  EXPECT_EQ(head->MediaType, "image/jpeg");
}

// A Put or Repair that fails while receiving leaves no temporary file and
// changes nothing that is stored.
TEST_F(StoreTest, FailedReceiveLeavesNothingBehind) {
  const std::string big = Bytes(1001);
  const std::string body = Bytes(100000, 'k');
  // One way for a body to fail, run once through Put and once through Repair. The two wrap a read
  // error in different words, hence two messages; sentinel stays empty where the error has no
  // named value to match.
  struct Case {
    std::string name;
    std::string content;  // what the key names
    std::string sent;     // what the body delivers
    int64_t limit;
    // Steers the body; gets the context source to cancel.
    std::function<SteeredReader::Hook(ContextSource&)> hook;
    std::string put_error, repair_error;
    std::optional<Error> sentinel;
  };
  // The rows that steer the body use a limit of 1000000, so their 100000 bytes never meet the size
  // cap and only the hook can make them fail.
  const Case cases[] = {
      {"one byte over the limit", big, big, 1000, nullptr, "asset exceeds size limit", "asset exceeds size limit",
       ErrAssetTooLarge},
      {"wrong content", "expected", "delivered", 1000, nullptr, "asset hash mismatch", "asset hash mismatch",
       ErrAssetHashMismatch},
      {"body read fails", body, body, 1000000,
       [](ContextSource&) {
         return [](size_t offset) -> std::optional<Error> {
           if (offset >= 40000) return Error("connection reset");
           return std::nullopt;
         };
       },
       "read asset upload: connection reset", "read asset repair upload: connection reset", std::nullopt},
      {"cancelled mid-body", body, body, 1000000,
       [](ContextSource& source) {
         return [&source](size_t offset) -> std::optional<Error> {
           if (offset >= 40000) source.Cancel();
           return std::nullopt;
         };
       },
       "read asset upload: context canceled", "read asset repair upload: context canceled", ErrCanceled},
      {"cancelled after the last byte", body, body, 1000000,
       [&body](ContextSource& source) {
         // The hook sees the offset before each read, so it equals body.size() only at the read
         // that reports the end. That read still succeeds, so the cancellation is met after
         // receiving, and the message carries no "read asset upload" prefix.
         return [&source, &body](size_t offset) -> std::optional<Error> {
           if (offset == body.size()) source.Cancel();
           return std::nullopt;
         };
       },
       "context canceled", "context canceled", ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewStore(root_, c.limit);
    ASSERT_THAT(store, IsOk());
    for (bool repair : {false, true}) {
      SCOPED_TRACE(repair ? "repair" : "put");
      std::string ext = repair ? "webm" : "mp4";  // one key each, fresh per case
      std::string key = KeyOf(c.content, ext);
      if (repair) {  // a damaged stored asset to repair
        // The shard may be there already from the put round or an earlier case. create_directory
        // then returns false without an error, so the result is not asserted.
        fs::create_directory(FsPath(ShardOf(key)));
        // Repair refuses a key with no stored file before it reads the body, so without this file
        // the failure under test would never be reached.
        WriteFileText(PathOf(key), "damaged");
      }
      ContextSource source(Context::Background());
      // The hook holds a reference to source, so source is declared first and outlives the reader.
      SteeredReader reader(c.sent, c.hook ? c.hook(source) : SteeredReader::Hook{});
      // Put and Repair return different Result types; copying out the error lets one set of checks
      // serve both.
      std::optional<Error> err;
      if (repair) {
        auto got = store->Repair(source.context(), key, &reader);
        if (!got) err = got.error();
      } else {
        auto got = store->Put(source.context(), key, &reader);
        if (!got) err = got.error();
      }
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->message(), repair ? c.repair_error : c.put_error);
      if (c.sentinel) {
        // Is also matches a sentinel inside a wrapped error, such as ErrCanceled under "read asset
        // upload: context canceled".
        EXPECT_TRUE(Is(*err, *c.sentinel)) << err->message();
      }
      EXPECT_TRUE(DotFiles(ShardOf(key)).empty());
      if (repair) {
        EXPECT_EQ(ReadFileText(PathOf(key)), "damaged");
        // The last three cases share the same content and so the same keys. Removing the damaged
        // file lets the next one start clean.
        fs::remove(FsPath(PathOf(key)));
      } else {
        EXPECT_FALSE(std::filesystem::exists(PathOf(key)));
      }
    }
  }
}

// The size cap stops reading right after the first byte too many, however
// long the body is.
TEST_F(StoreTest, OversizedBodyIsNotReadToTheEnd) {
  std::string content = Bytes(5000000);
  SteeredReader body(content);
  auto got = store_.Put(Context::Background(), KeyOf(content, "png"), &body);
  EXPECT_THAT(got, HasError(ErrAssetTooLarge));
  // The limit is 1000, and one byte more must be read to tell a body of exactly 1000 from a longer
  // one.
  EXPECT_EQ(body.offset(), 1001u);
}

TEST_F(StoreTest, CancelledBeforeStartTouchesNothing) {
  ContextSource source(Context::Background());
  source.Cancel();
  std::string key = KeyOf("abc", "png");
  SteeredReader body("abc");
  auto put = store_.Put(source.context(), key, &body);
  auto head = store_.Head(source.context(), key);
  ASSERT_FALSE(put || head);
  EXPECT_EQ(put.error().message(), "context canceled");
  EXPECT_EQ(head.error().message(), "context canceled");
  EXPECT_EQ(body.reads(), 0u);
  // Put creates a missing shard by itself, so its absence shows that the cancellation was noticed
  // before any change on disk.
  EXPECT_FALSE(std::filesystem::exists(ShardOf(key)));
}

// A repair's body comes in before the operation lock is taken: a client
// sending slowly holds up no publish or rollback.
TEST_F(StoreTest, RepairReceivesItsBodyBeforeTakingTheLock) {
  const std::string content = "sound bytes";
  const std::string key = KeyOf(content, "png");
  ASSERT_THAT(Put(key, content), IsOk());
  WriteFileText(PathOf(key), "damaged");
  OperationLock lock;
  lock.lock();
  // Atomic because the repair thread sets it in the reader's hook while this thread reads it.
  std::atomic<bool> body_read = false;  // to its end, while the test holds the lock
  SteeredReader body(content, [&](size_t offset) -> std::optional<Error> {
    if (offset == content.size()) body_read = true;
    return std::nullopt;
  });
  std::optional<Result<RepairResult>> repaired;
  // The loop below waits until the repair thread queues on the lock. Only join() makes it right to
  // read repaired here, since that thread fills it.
  std::thread repair([&] { repaired.emplace(store_.Repair(Context::Background(), key, &body, &lock)); });
  while (lock.Waiting() == 0) std::this_thread::yield();
  // This must not be an ASSERT: returning here would destroy a thread that has not been joined,
  // which ends the process, and would leave the lock held.
  EXPECT_TRUE(body_read) << "the whole body was read before the wait";
  lock.unlock();
  repair.join();
  ASSERT_TRUE(repaired && *repaired) << (repaired ? repaired->error().message() : "");
  EXPECT_TRUE((*repaired)->Repaired);
  EXPECT_EQ(ReadFileText(PathOf(key)), content);
}

TEST_F(StoreTest, HeadAndRepairOfMissingAsset) {
  std::string key = KeyOf("never stored", "gif");
  std::string other = KeyOf("never stored either", "gif");
  // Only other gets its shard directory; key is left without one, so the lookup fails once at the
  // shard and once at the file.
  ASSERT_TRUE(fs::create_directory(FsPath(ShardOf(other))));
  for (const auto& k : {key, other}) {  // shard missing; shard present, file missing
    SCOPED_TRACE(k);
    auto head = store_.Head(Context::Background(), k);
    EXPECT_THAT(head, HasErrorMessage("asset not found"));
    EXPECT_THAT(head, HasError(ErrAssetNotFound));
    SteeredReader body("never stored");
    auto repair = store_.Repair(Context::Background(), k, &body);
    EXPECT_THAT(repair, HasError(ErrAssetNotFound));
    EXPECT_EQ(body.reads(), 0u);  // refused before any byte is read
  }
}

// A stored file that no longer hashes to its key blocks uploads until an
// administrator repairs it; a sound file is never replaced.
TEST_F(StoreTest, DamagedAssetConflictsUntilRepaired) {
  const std::string content = Bytes(600);
  const std::string damage[] = {Bytes(600, 'q'), Bytes(10, 'q')};  // same size, other size
  for (const auto& damaged : damage) {
    SCOPED_TRACE(damaged.size());
    // The extension is part of the key, so each kind of damage gets a file of its own and the
    // first Put of each round creates it.
    std::string key = KeyOf(content, damaged.size() == 600 ? "ttf" : "otf");
    ASSERT_THAT(Put(key, content), IsOk());
    WriteFileText(PathOf(key), damaged);

    // In the first round the damaged file has the right 600 bytes, so a comparison by size would
    // miss it; Put has to look at the content.
    auto put = Put(key, content);
    EXPECT_THAT(put, HasErrorMessage("asset conflicts with existing file"));
    EXPECT_THAT(put, HasError(ErrAssetConflict));
    auto head = store_.Head(Context::Background(), key);  // metadata only: no verdict on content
    ASSERT_THAT(head, IsOk());
    EXPECT_EQ(head->Size, static_cast<int64_t>(damaged.size()));

    auto repaired = Repair(key, content);
    ASSERT_THAT(repaired, IsOk());
    EXPECT_TRUE(repaired->Repaired);
    EXPECT_EQ(repaired->Key, key);
    EXPECT_EQ(repaired->Size, 600);
    EXPECT_EQ(ReadFileText(PathOf(key)), content);
    if (vira::testing::kHostHasModes) {
      EXPECT_EQ(ModeOf(PathOf(key)), 0644);
    }

    // The file is sound again, so a second Repair must leave this very file in place and report
    // Repaired as false.
    const std::string before = FileIdentity(PathOf(key));
    ASSERT_NE(before, "");
    auto again = Repair(key, content);
    ASSERT_THAT(again, IsOk());
    EXPECT_FALSE(again->Repaired);
    EXPECT_EQ(FileIdentity(PathOf(key)), before);

    auto put_again = Put(key, content);
    ASSERT_THAT(put_again, IsOk());
    EXPECT_FALSE(put_again->Created);
    EXPECT_TRUE(DotFiles(ShardOf(key)).empty());
  }
}

// Whatever stands where a shard or an asset belongs and is not the real
// thing is a conflict, symbolic links to the right content included.
class WrongKindsTest : public ::testing::Test {
 protected:
  using Arrange = std::function<void(const std::string& shard, const std::string& file)>;

  void SetUp() override { WriteFileText(elsewhere_.path() + "/copy", kContent); }

  // Builds a new root, lets arrange put the wrong thing at the shard or file path, and expects one
  // message from all three operations. The store is opened before arrange runs, so the root itself
  // is sound.
  void ExpectConflict(const std::string& name, const Arrange& arrange) {
    SCOPED_TRACE(name);
    TempDir dir;
    auto store = NewStore(dir.path(), 1000);
    ASSERT_THAT(store, IsOk());
    std::string key = KeyOf(kContent, "svg");
    std::string shard = dir.path() + "/" + key.substr(0, 2);
    // A failed ASSERT inside arrange or Link returns only from that function; this wrapper stops
    // the check here as well.
    ASSERT_NO_FATAL_FAILURE(arrange(shard, dir.path() + "/" + key));

    // Two readers, because a body that Put had consumed would reach Repair already at its end.
    SteeredReader put_body(kContent), repair_body(kContent);
    auto put = store->Put(Context::Background(), key, &put_body);
    auto head = store->Head(Context::Background(), key);
    auto repair = store->Repair(Context::Background(), key, &repair_body);
    ASSERT_FALSE(put || head || repair);
    for (const auto* err : {&put.error(), &head.error(), &repair.error()})
      EXPECT_EQ(err->message(), "asset conflicts with existing file");
    // Where a link leads to this copy, a Repair that wrote through the link would change a file
    // outside the store.
    EXPECT_EQ(ReadFileText(elsewhere_.path() + "/copy"), kContent);
    // symlink_status does not follow links, so a shard that is a link or a regular file is not
    // searched for leftovers.
    if (fs::is_directory(fs::symlink_status(FsPath(shard)))) {
      EXPECT_TRUE(DotFiles(shard).empty());
    }
  }

  static void Link(const std::string& target, const std::string& path) {
    ASSERT_FALSE(vira::testing::MakeSymlinkOrSkipReason(target, path));
  }

  const std::string kContent = "sound content";
  TempDir elsewhere_;
};

TEST_F(WrongKindsTest, Conflict) {
  ExpectConflict("directory at the asset path", [](const std::string& shard, const std::string& file) {
    fs::create_directory(FsPath(shard));
    fs::create_directory(FsPath(file));
  });
  ExpectConflict("regular file at the shard path",
                 [](const std::string& shard, const std::string&) { WriteFileText(shard, "x"); });
}

TEST_F(WrongKindsTest, LinksConflict) {
  // Asked before any arrangement, because GTEST_SKIP inside one of the lambdas would leave only
  // the lambda. Link can therefore treat a failure as a test failure.
  if (auto reason = vira::testing::NoLinksReason()) GTEST_SKIP() << *reason;
  ExpectConflict("link at the asset path to the right content", [&](const std::string& shard, const std::string& file) {
    fs::create_directory(FsPath(shard));
    Link(elsewhere_.path() + "/copy", file);
  });
  // A check that follows links would call this path absent and let Put go on, so the link itself
  // has to be seen.
  ExpectConflict("dangling link at the asset path", [](const std::string& shard, const std::string& file) {
    fs::create_directory(FsPath(shard));
    Link(vira::testing::HostAbs("/nonexistent/target"), file);
  });
  ExpectConflict("link at the shard path to a directory holding the asset",
                 [&](const std::string& shard, const std::string& file) {
                   // Takes the file name after the last slash and stores the right content under
                   // it in elsewhere_. Through the linked shard the asset would be found intact,
                   // so the link alone causes the conflict.
                   std::string name = file.substr(file.rfind('/') + 1);
                   WriteFileText(elsewhere_.path() + "/" + name, kContent);
                   Link(elsewhere_.path(), shard);
                 });
}

}  // namespace
}  // namespace vira::asset

/*
 * Runs whole publishes through the release service, from a multipart request to the stored files,
 * the database row, the `current` link and the pruning of older releases. A request carries
 * metadata, manifest and archive in that order, and the metadata states the hash and size of the
 * other two, so a test that alters a part also decides whether the metadata still fits it.
 * clock_calls_ shows how far a publish came: 0 means no ID was drawn, 1 that it stopped before
 * reading the creation time, 2 that it got that far. Failures that must undo their work are
 * checked by comparing DiskState() before and after.
 */
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "publish_fixtures.h"
#include "release/current_link.h"
#include "release/errors.h"

namespace vira::release {
namespace {

namespace fs = std::filesystem;
using testing::FormBody;
using testing::FormContentType;
using testing::FormPart;
using testing::MetadataFor;
using testing::TestRequest;
using testing::UploadParts;
using vira::testing::ModeOf;
using vira::testing::ReadFileText;

using PublishTest = testing::PublishFixture;

// Both IDs lie on 1 January 2026, before the 4 March 2026 that the fixture's clock gives a new
// release, so a fresh publish is the newest and kOld1 the oldest.
const std::string kOld1 = "20260101T000001Z-0000a1";
const std::string kOld2 = "20260101T000002Z-0000a2";

// An error as the HTTP layer tells it apart: kind, its field, message.
std::string Describe(const Error& err) {
  // The first type that matches decides the prefix; an error of none of these types ends up as
  // "plain", as a cancelled context does. The prefix pins the typed field along with the text, so
  // a body over the limit reads "limit(request size): release archive exceeds ...".
  if (auto* e = As<LimitError>(err)) return "limit(" + e->Resource + "): " + err.message();
  if (auto* e = As<UploadError>(err)) return "upload(" + e->Reason + "): " + err.message();
  if (auto* e = As<MediaTypeError>(err)) return "media(" + e->Part + "): " + err.message();
  if (auto* e = As<ValidationError>(err)) return "validation(" + e->Field + "): " + err.message();
  if (auto* e = As<ArchiveError>(err)) return "archive(" + e->Reason + "): " + err.message();
  return "plain: " + err.message();
}

TEST_F(PublishTest, PublishStoresRecordsActivatesAndPrunes) {
  // A publish succeeds only if it can switch `current`, so a host that cannot make that link
  // cannot run this test.
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  AddRelease(kOld1, 1);
  AddRelease(kOld2, 2);
  ASSERT_TRUE(switchCurrent(layout_, kOld1));
  options().KeepReleases = 2;  // kOld1 is current now, but neither newest two once the new one is in
  AddAsset("alpha");
  AddAsset("bravo");
  // Stored byte for byte as received, white space and all.
  const std::string manifest = " " + ManifestOf({"alpha", "bravo"}) + "\n";
  // Built from the padded text, so a service that reformatted the manifest before hashing it would
  // refuse this upload.
  const std::string metadata = MetadataFor(manifest, site_archive());
  auto request = TestRequest::Form(FormBody({{"metadata", "application/json", metadata},
                                             {"manifest", "application/json", manifest},
                                             {"archive", "application/gzip", site_archive()}}));

  auto published = Publish(*request);
  ASSERT_TRUE(published) << published.error().message();
  const Release& r = published->Release;
  EXPECT_TRUE(published->Changed);
  EXPECT_TRUE(ValidID(r.ID));
  // The clock's second makes up the first half of the ID. The test does not control the suffix, so
  // only the prefix is compared.
  EXPECT_TRUE(r.ID.starts_with("20260304T050607Z-")) << r.ID;
  EXPECT_EQ(FormatRFC3339UTC(r.CreatedAt), "2026-03-04T05:06:07Z");
  EXPECT_EQ(r.CreatedAt, std::chrono::floor<std::chrono::seconds>(r.CreatedAt));
  EXPECT_EQ(r.TokenName, "ci deploy");
  EXPECT_EQ(r.VIRAVersion, "0.2.0");
  EXPECT_EQ(r.BlogCommit, testing::kCommit);
  EXPECT_EQ(r.ThemeCommits, (std::map<std::string, std::string>{{"paper", std::string(40, 'd')}}));
  EXPECT_EQ(r.RAZVersion, "1.4.2");
  EXPECT_EQ(r.BuildDurationMS, 1234);
  EXPECT_TRUE(r.Dirty);
  EXPECT_EQ(r.DirtySources, (std::vector<std::string>{"content/a.md", "content/b.md"}));
  EXPECT_EQ(r.ManifestSHA256, Sha256Hex(manifest));
  EXPECT_EQ(r.ManifestSize, static_cast<int64_t>(manifest.size()));
  EXPECT_EQ(r.ArchiveSHA256, Sha256Hex(site_archive()));
  EXPECT_EQ(r.ArchiveSize, static_cast<int64_t>(site_archive().size()));
  EXPECT_EQ(clock_calls_, 2);  // one ID, one creation time

  // Read back through the repository, so that a field set on the returned release but never stored
  // is noticed.
  auto stored = repository().Get(Context::Background(), r.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CreatedAt, r.CreatedAt);
  EXPECT_EQ(stored->TokenName, r.TokenName);
  EXPECT_EQ(stored->DirtySources, r.DirtySources);

  const std::string dir = layout_.Releases + "/" + r.ID;
  std::map<std::string, std::string> want_tree(testing::kSite.begin(), testing::kSite.end());
  // Compared as a whole: a file missing from the archive's tree fails here, and so does one left
  // over from unpacking.
  EXPECT_EQ(testing::ReadTree(dir), want_tree);
  EXPECT_EQ(ModeOf(dir), 0755);
  EXPECT_EQ(ReadFileText(layout_.Manifests + "/" + r.ID + ".json"), manifest);
  EXPECT_EQ(ModeOf(layout_.Manifests + "/" + r.ID + ".json"), 0600);

  // Switched, and retention removed the one release outside the kept set.
  auto list = service_->List(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->CurrentID, r.ID);
  // The new release and kOld2 fill the two places. kOld1 was protected only while it was current,
  // so retention has to run after the switch; before it, kOld1 would have been kept.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{r.ID, kOld2}));
  // The pruned release is set aside at once and deleted in the background.
  service_->TEST_WaitForRemovals();
  // The list above goes by rows. On disk a retired release can still show under another name until
  // its deletion ends, hence the wait before looking at the directories.
  EXPECT_EQ(vira::testing::ListDir(layout_.Releases), (std::set<std::string>{r.ID, kOld2}));
  EXPECT_EQ(vira::testing::ListDir(layout_.Manifests), (std::set<std::string>{r.ID + ".json", kOld2 + ".json"}));
}

TEST_F(PublishTest, AcceptedRequestForms) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  struct Case {
    const char* name;
    std::string content_type;
    std::string json_type, gzip_type;
    // When false, the request reports a length of -1, and the limit can only be enforced while the
    // body is being read.
    bool declare_length;
    int64_t limit_slack;  // RequestBytes = body size + slack
  } cases[] = {
      {"as the client sends it", FormContentType(), "application/json", "application/gzip", true, 1000},
      {"types in mixed case with parameters",
       "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"" + std::string(testing::kBoundary) + "\"",
       "Application/JSON; charset=utf-8", "APPLICATION/GZIP; x=1", true, 1000},
      {"body of exactly the limit, declared", FormContentType(), "application/json", "application/gzip", true, 0},
      {"body of exactly the limit, undeclared", FormContentType(), "application/json", "application/gzip", false, 0},
  };
  // Refers to no assets, so no asset check can fail and only the shape of the request varies.
  const std::string manifest = ManifestOf({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = FormBody({{"metadata", c.json_type, MetadataFor(manifest, site_archive())},
                                 {"manifest", c.json_type, manifest},
                                 {"archive", c.gzip_type, site_archive()}});
    // A slack of 0 makes the limit equal to the body's own size, which must pass: the limit is the
    // largest size allowed. The refusal cases further down use -1 for the other side of that edge.
    options().Limits.RequestBytes = static_cast<int64_t>(body.size()) + c.limit_slack;
    TestRequest request(c.content_type, c.declare_length ? static_cast<int64_t>(body.size()) : -1,
                        std::make_unique<StringReader>(body));
    auto published = Publish(request);
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_TRUE(published->Changed);
    // Each round publishes on top of the rounds before it, so `current` must have moved on to this
    // round's ID.
    EXPECT_EQ(service_->List(Context::Background())->CurrentID, published->Release.ID);
  }
}

// Every refusal of the upload leaves releases/, manifests/ and `current` as
// they were, and draws a release ID only once the whole request is verified.
TEST_F(PublishTest, RefusedUploadsLeaveNothingBehind) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  // How much of the body may have been read when the refusal comes: kNothing where the headers or
  // the declared length suffice, kWholeBody where the excess shows only at the last byte, kAny
  // where the test does not check.
  enum Read { kAny, kNothing, kWholeBody };
  // The defaults describe an acceptable request, and the loop fills in three valid parts, so a
  // case states only what it spoils.
  struct Upload {
    std::string content_type = FormContentType();
    std::vector<FormPart> parts;
    bool declare_length = true;
    std::optional<int64_t> limit_slack;  // RequestBytes = body size + slack
    bool cancelled = false;
  };
  const std::string manifest = ManifestOf({});
  const std::string archive = site_archive();
  std::string not_gzip(archive.size(), 'x');
  std::string flipped = archive;
  // One flipped bit keeps the size, so only the hash can tell this from the archive the metadata
  // describes.
  flipped.back() ^= 0x01;
  struct Case {
    const char* name;
    // Applied to a fresh Upload in each round. Some of these lambdas hold the strings above by
    // reference, so those strings must stay unchanged while the loop runs.
    std::function<void(Upload&)> change;
    std::string want;
    // Clock reads expected before the refusal. It is 1 only for the archive that matches its
    // metadata but cannot be unpacked; the other cases fail before an ID is needed.
    int ids_drawn = 0;
    Read read = kAny;
  } cases[] = {
      {"declared length one byte over the limit", [](Upload& u) { u.limit_slack = -1; },
       "limit(request size): release archive exceeds the configured request "
       "size limit",
       0, kNothing},
      {"undeclared length one byte over the limit",
       [](Upload& u) {
         // For a body of N bytes the limit is N - 1. With no declared length the excess shows only
         // once byte N has been read, hence kWholeBody.
         u.limit_slack = -1;
         u.declare_length = false;
       },
       "limit(request size): release archive exceeds the configured request "
       "size limit",
       0, kWholeBody},
      {"request sent as JSON", [](Upload& u) { u.content_type = "application/json"; },
       "media(request): release part has an unsupported media type", 0, kNothing},
      {"request without a type", [](Upload& u) { u.content_type = ""; },
       "media(request): release part has an unsupported media type", 0, kNothing},
      {"form data without a boundary", [](Upload& u) { u.content_type = "multipart/form-data"; },
       "upload(request is not valid multipart/form-data): invalid release "
       "upload: request is not valid "
       "multipart/form-data",
       0, kNothing},
      {"manifest first", [](Upload& u) { std::swap(u.parts[0], u.parts[1]); },
       "upload(parts must be ordered metadata, manifest, archive): invalid "
       "release upload: parts must be ordered "
       "metadata, manifest, archive"},
      {"archive before manifest", [](Upload& u) { std::swap(u.parts[1], u.parts[2]); },
       "upload(parts must be ordered metadata, manifest, archive): invalid "
       "release upload: parts must be ordered "
       "metadata, manifest, archive"},
      {"metadata as text", [](Upload& u) { u.parts[0].content_type = "text/plain"; },
       "media(metadata): release part has an unsupported media type"},
      {"manifest without a type", [](Upload& u) { u.parts[1].content_type = ""; },
       "media(manifest): release part has an unsupported media type"},
      {"archive as x-gzip", [](Upload& u) { u.parts[2].content_type = "application/x-gzip"; },
       "media(archive): release part has an unsupported media type"},
      {"metadata that breaks its rules", [](Upload& u) { u.parts[0].content = "{\"schemaVersion\":2}"; },
       "validation(schemaVersion): invalid release field schemaVersion: must "
       "be 1"},
      {"invalid manifest JSON of another hash",
       [](Upload& u) { u.parts[1].content[0] = '['; },  // same size, other bytes, broken JSON
       "upload(manifest hash or size does not match metadata): invalid release "
       "upload: manifest hash or size does "
       "not match metadata"},
      {"manifest of another size",
       [&](Upload& u) {
         // The manifest part is untouched and only the stated size is one too large, so a check of
         // the hash alone would let this through.
         u.parts[0].content = MetadataFor(manifest, archive, {{"manifestSize", std::to_string(manifest.size() + 1)}});
       },
       "upload(manifest hash or size does not match metadata): invalid release "
       "upload: manifest hash or size does "
       "not match metadata"},
      {"invalid manifest the metadata describes",
       [&](Upload& u) {
         u.parts[1].content = "[]";
         // Hash and size now fit "[]", so the parser is what refuses it, and its error names no
         // field, hence the empty parentheses. The case with broken JSON and a wrong hash reports
         // the hash instead, which shows that the comparison comes before parsing.
         u.parts[0].content = MetadataFor("[]", archive);
       },
       "validation(): invalid release data: invalid JSON structure"},
      {"archive of the declared size and another hash", [&](Upload& u) { u.parts[2].content = flipped; },
       "upload(archive hash or size does not match metadata): invalid release "
       "upload: archive hash or size does "
       "not match metadata"},
      {"archive of another size", [&](Upload& u) { u.parts[2].content = archive + "x"; },
       "upload(archive hash or size does not match metadata): invalid release "
       "upload: archive hash or size does "
       "not match metadata"},
      {"no archive part", [](Upload& u) { u.parts.pop_back(); },
       "upload(missing archive part): invalid release upload: missing archive "
       "part"},
      {"a fourth part",
       [](Upload& u) {
         u.parts.push_back({"note", "text/plain", "hi"});
       },
       "upload(request contains extra parts): invalid release upload: request "
       "contains extra parts"},
      {"the archive twice", [](Upload& u) { u.parts.push_back(u.parts[2]); },
       "upload(request contains extra parts): invalid release upload: request "
       "contains extra parts"},
      {"archive that is no gzip stream",
       [&](Upload& u) {
         u.parts[2].content = not_gzip;
         // The metadata is made to fit the bad bytes, so every check short of unpacking passes.
         // The service has drawn an ID by the time it fails and must clear away what it began.
         u.parts[0].content = MetadataFor(manifest, not_gzip);
       },
       "archive(cannot read gzip stream): invalid release archive: cannot read "
       "gzip stream",
       1},
      {"cancelled request", [](Upload& u) { u.cancelled = true; }, "plain: context canceled"},
  };

  AddRelease(kOld1, 1);
  ASSERT_TRUE(switchCurrent(layout_, kOld1));
  AddAsset("alpha");
  // Taken once for all cases, so anything a case leaves behind makes its own round fail.
  const auto before = DiskState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upload upload;
    upload.parts = UploadParts(manifest, archive);
    c.change(upload);
    std::string body = FormBody(upload.parts);
    // Cases that say nothing about the limit get 1000 bytes to spare, which keeps the size check
    // out of their way.
    options().Limits.RequestBytes = static_cast<int64_t>(body.size()) + upload.limit_slack.value_or(1000);
    // Kept separately because the body is moved into the reader below, while its size is still
    // needed to judge bytes_read().
    const int64_t size = static_cast<int64_t>(body.size());
    TestRequest request(upload.content_type, upload.declare_length ? size : -1,
                        std::make_unique<StringReader>(std::move(body)));
    ContextSource source(Context::Background());
    if (upload.cancelled) source.Cancel();
    // The counter runs on from one publish to the next, so each case has to start it at zero.
    clock_calls_ = 0;

    auto published = Publish(request, source.context());
    ASSERT_FALSE(published);
    EXPECT_EQ(Describe(published.error()), c.want);
    EXPECT_EQ(clock_calls_, c.ids_drawn);
    if (c.read == kNothing) {
      EXPECT_EQ(request.bytes_read(), 0);
    } else if (c.read == kWholeBody) {
      EXPECT_EQ(request.bytes_read(), size);
    }
    EXPECT_EQ(DiskState(), before);
  }
}

// Needs no check for links up front: each case has a bad asset and so fails before `current` would
// be switched.
TEST_F(PublishTest, AssetChecks) {
  // What becomes of an asset after it is stored. kWrongSize leaves the file alone and changes the
  // size in the manifest; the other bad states change what lies at the asset's path.
  enum Stored { kGood, kMissing, kWrongSize, kOtherBytes, kDirectory, kSymlink };
  struct Asset {
    std::string content;
    Stored stored;
  };
  // More bad assets than the error lists: Count must be 150, while Assets stops after the first
  // 100 in manifest order.
  auto many_missing = [] {
    std::vector<Asset> assets{{"kept", kGood}};
    for (int i = 0; i < 150; ++i) assets.push_back({"missing " + std::to_string(i), kMissing});
    return assets;
  };
  struct Case {
    const char* name;
    std::vector<Asset> assets;
    int64_t want_count;
  } cases[] = {
      {"one missing, one of the wrong size", {{"alpha", kMissing}, {"bravo", kWrongSize}}, 2},
      {"every reason beside good assets",
       {{"good 1", kGood},
        {"gone", kMissing},
        {"dir", kDirectory},
        {"short", kWrongSize},
        {"other", kOtherBytes},
        {"good 2", kGood}},
       4},
      {"a link to a stored asset", {{"good", kGood}, {"link", kSymlink}}, 1},
      {"150 missing", many_missing(), 150},
  };
  // Where no link can be made, the cases with one wait for another host.
  const std::optional<std::string> no_links = vira::testing::NoLinksReason();
  std::string skipped;
  // A directory and a link share one reason, because the entry itself has to be a regular file; a
  // link is refused even though it leads to one.
  const std::map<Stored, std::string> kReasons = {{kMissing, "missing"},
                                                  {kWrongSize, "size_mismatch"},
                                                  {kOtherBytes, "hash_mismatch"},
                                                  {kDirectory, "not_regular"},
                                                  {kSymlink, "not_regular"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (no_links &&
        std::any_of(c.assets.begin(), c.assets.end(), [](const Asset& a) { return a.stored == kSymlink; })) {
      // Noted for the end, since GTEST_SKIP() returns from the whole test and would drop the cases
      // still to come.
      skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
      continue;
    }
    fs::remove_all(layout_.Assets);
    fs::create_directories(layout_.Assets);
    std::vector<std::pair<std::string, int64_t>> entries;  // key, size
    std::map<std::string, std::string> reason_of;
    for (const auto& a : c.assets) {
      // Each asset is first stored properly, which yields its key, and then spoiled at that path.
      std::string key = AddAsset(a.content);
      std::string path = layout_.Assets + "/" + key;
      int64_t size = static_cast<int64_t>(a.content.size());
      if (a.stored == kMissing) fs::remove(path);
      // The manifest claims one byte more than the file has: "short" is stored with 5 bytes and
      // listed with 6.
      if (a.stored == kWrongSize) size += 1;
      // Has the same number of bytes, so the size check passes and only hashing the content
      // reveals the change.
      if (a.stored == kOtherBytes) vira::testing::WriteFileText(path, std::string(a.content.size(), '#'));
      if (a.stored == kDirectory) {
        fs::remove(path);
        fs::create_directory(path);
      }
      if (a.stored == kSymlink) {
        // The target is stored under a key of its own that the manifest does not list, so it adds
        // nothing to the expected count.
        std::string target = AddAsset(a.content + " target");
        fs::remove(path);
        ASSERT_FALSE(vira::testing::MakeSymlinkOrSkipReason(layout_.Assets + "/" + target, path));
      }
      entries.emplace_back(key, size);
      if (a.stored != kGood) reason_of[key] = kReasons.at(a.stored);
    }
    // ManifestFor() and the expected list both take the entries in this order, which is what lets
    // the two lists be compared element by element.
    std::sort(entries.begin(), entries.end());
    std::vector<std::pair<std::string, std::string>> want;  // in manifest order, at most 100
    for (const auto& [key, size] : entries)
      if (reason_of.contains(key) && want.size() < 100) want.emplace_back(key, reason_of[key]);
    const std::string manifest = ManifestFor(entries);
    // Taken after the assets were spoiled, so that the damage counts as the starting state.
    const auto before = DiskState();
    clock_calls_ = 0;

    auto published = Publish(UploadParts(manifest, site_archive()));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), "release references missing or invalid assets");
    auto* invalid = As<AssetValidationError>(published.error());
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->Count, c.want_count);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& a : invalid->Assets) got.emplace_back(a.Key, a.Reason);
    EXPECT_EQ(got, want);
    EXPECT_EQ(clock_calls_,
              1);  // failed after the ID was drawn and the archive unpacked
    EXPECT_EQ(DiskState(), before);
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped << "; " << *no_links;
}

// Failures after the manifest is written or the directory moved into place
// still undo everything when they come before the row insert.
TEST_F(PublishTest, LateFailuresBeforeTheRowUndoEverything) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  AddRelease(kOld1, 1);
  ASSERT_TRUE(switchCurrent(layout_, kOld1));
  // The blocker file is created after this snapshot, so the comparisons below rely on DiskState()
  // leaving it out.
  const auto before = DiskState();
  std::ofstream(layout_.Root + "/blocker") << "a file where a directory should be";

  ContextSource source(Context::Background());
  // The fixture's counting clock, called by the wrapper below and put back before the second half
  // of the test.
  auto clock = options().Now;
  // The creation time is read right before the insert: cancel there.
  options().Now = [&] {
    // Looks at the counter before the wrapped clock raises it: it is 0 on the call for the ID and
    // 1 on the call for the creation time. Cancelling on the second call lets the manifest and the
    // directory get into place first, so there is something to undo.
    if (clock_calls_ == 1) source.Cancel();
    return clock();
  };
  auto request = TestRequest::Form(FormBody(UploadParts(ManifestOf({}), site_archive())));
  auto published = Publish(*request, source.context());
  ASSERT_FALSE(published);
  EXPECT_TRUE(Is(published.error(), ErrCanceled)) << published.error().message();
  EXPECT_EQ(clock_calls_, 2);
  EXPECT_EQ(DiskState(), before);
  options().Now = clock;

  clock_calls_ = 0;
  // The parent is a regular file, so nothing can be created beneath it. Only the service's options
  // change; layout_ keeps the real path, from which it is restored.
  options().Layout.Manifests = layout_.Root + "/blocker/manifests";
  published = Publish(UploadParts(ManifestOf({}), site_archive()));
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().message().starts_with("write release manifest: ")) << published.error().message();
  // The ID was drawn, but the write failed before the creation time was read.
  EXPECT_EQ(clock_calls_, 1);
  options().Layout.Manifests = layout_.Manifests;
  EXPECT_EQ(DiskState(), before);
}

// The first half needs no links, so hosts without them still run it and skip only the activation
// at the end.
TEST_F(PublishTest, ActivationFailureKeepsTheSavedRelease) {
  AddRelease(kOld1, 1);
  AddRelease(kOld2, 2);
  // With one release kept, a retention run would remove both old ones, so finding all three rows
  // below proves that none took place.
  options().KeepReleases = 1;
  fs::create_directory(layout_.Root + "/current");  // a real directory is never replaced

  auto published = Publish(UploadParts(ManifestOf({}), site_archive()));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "release was saved but automatic activation failed");
  auto* activation = As<ActivationError>(published.error());
  ASSERT_NE(activation, nullptr);
  ASSERT_NE(published.error().cause(), nullptr);
  EXPECT_EQ(published.error().cause()->message(), "current release path is not a symbolic link");
  // A failed result holds no release, so the ID that the later Activate() needs has to come from
  // the error.
  const std::string id = activation->ReleaseID;
  EXPECT_TRUE(ValidID(id)) << id;

  // Saved, not current, and retention did not run.
  auto rows = repository().List(Context::Background());
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : **rows) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{id, kOld2, kOld1}));
  EXPECT_TRUE(fs::is_directory(layout_.Releases + "/" + id));
  EXPECT_TRUE(fs::is_regular_file(layout_.Manifests + "/" + id + ".json"));
  EXPECT_TRUE(fs::is_directory(layout_.Root + "/current") && !fs::is_symlink(layout_.Root + "/current"));

  // Once the obstacle is gone it activates like any release.
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  // Works because the directory is still empty; fs::remove() does not delete one with contents.
  fs::remove(layout_.Root + "/current");
  auto activated = service_->Activate(Context::Background(), id);
  ASSERT_TRUE(activated) << activated.error().message();
  EXPECT_TRUE(activated->Changed);
  EXPECT_EQ(service_->List(Context::Background())->CurrentID, id);
  // The retention that the failed publish left out runs with this activation, and both old
  // releases go.
  EXPECT_EQ(ListedIDs(), std::vector<std::string>{id});
}

// An upload takes as long as its client's link: the operation lock must not
// wait on it, or one slow (or hostile) deploy holds every rollback back.
TEST_F(PublishTest, AnUploadBeingReceivedHoldsNoLock) {
  if (auto reason = NoCurrentLinkReason()) GTEST_SKIP() << *reason;
  // Hands out the body up to the archive part, then waits to be let go.
  struct PausedBody final : Reader {
    // data, pause_at and pos are set before the thread starts and are then used by the uploading
    // side alone. paused and go pass between the two threads and are guarded by mu.
    std::string data;
    size_t pause_at = 0, pos = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false, go = false;
    Result<size_t> Read(std::span<char> buf) override {
      // go stays set once given, so another read at this position would not block again.
      if (pos == pause_at) {
        std::unique_lock lock(mu);
        paused = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      // A read before the pause is cut short so that pos lands exactly on pause_at: with a pause
      // at 700 and a buffer of 4096, the first read yields 700 bytes and the next one waits. After
      // that the end of the data is the bound, where n becomes 0.
      const size_t end = pos < pause_at ? pause_at : data.size();
      const size_t n = std::min(buf.size(), end - pos);
      std::copy_n(data.data() + pos, n, buf.data());
      pos += n;
      return n;
    }
  };
  const std::string body = FormBody(UploadParts(ManifestOf({}), site_archive()));
  auto paused = std::make_unique<PausedBody>();
  // Moving the pointer into the request leaves the object where it is, so this reference holds for
  // as long as the request lives.
  PausedBody& reader = *paused;
  reader.data = body;
  // Found in the header of the archive part, so metadata and manifest are through before the
  // pause. The text must occur in the body, since the reader pauses only on arriving at this
  // position.
  reader.pause_at = body.find("application/gzip");
  TestRequest request(FormContentType(), static_cast<int64_t>(body.size()), std::move(paused));

  // Written by the thread and read here only after join(), so the two accesses cannot overlap.
  std::optional<Result<PublishResult>> published;
  std::thread uploader([&] { published.emplace(Publish(request)); });
  {
    std::unique_lock lock(reader.mu);
    // The predicate also covers a pause that was reached before this thread began to wait.
    reader.cv.wait(lock, [&] { return reader.paused; });
  }
  // Must not block: if the upload did hold the lock, lock() would hang, because the upload is
  // itself waiting for go. It is given back at once so that the publish can carry on.
  const bool free_meanwhile = service_->OperationLock().try_lock();
  if (free_meanwhile) service_->OperationLock().unlock();
  {
    std::lock_guard lock(reader.mu);
    reader.go = true;
  }
  reader.cv.notify_all();
  uploader.join();
  // Judged only after join(), because leaving the test while the thread is still joinable would
  // terminate the program.
  EXPECT_TRUE(free_meanwhile) << "the lock was held while the body was still coming";
  ASSERT_TRUE(published && *published) << (published ? published->error().message() : "");
}

TEST_F(PublishTest, RequestIsRequired) {
  // Goes straight to the service with a null pointer, which must come back as an ordinary error of
  // none of the types Describe() knows.
  auto published = service_->Publish(Context::Background(), nullptr, token_);
  ASSERT_FALSE(published);
  EXPECT_EQ(Describe(published.error()), "plain: release request is required");
}

}  // namespace
}  // namespace vira::release

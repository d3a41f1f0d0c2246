// The HTTP API of the real service, driven with curl as a client would:
// assets, the release lifecycle, maintenance and tokens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "curl.h"
#include "release_files.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "vira_server.h"

namespace vira::e2e {
namespace {

namespace json = boost::json;
using vira::testing::ListDir;
using vira::testing::ReadFileText;
using vira::testing::WriteFileText;

// Appends more to its own copy of a and keeps the order, so calls can be nested: Publish joins the
// token, the form and the URL this way.
std::vector<std::string> Args(std::vector<std::string> a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// PUT of a file's bytes as raw bytes.
CurlResult PutFile(const ViraServer& s, const std::string& secret, const std::string& path, const std::string& file) {
  // --data-binary sends the file as it is, newlines included. The explicit Content-Type replaces
  // the form type curl would otherwise put on such a body.
  return Curl(s.dir().path(), Args(Bearer(secret), {"-X", "PUT", "-H", "Content-Type: application/octet-stream",
                                                    "--data-binary", "@" + file, s.url(path)}));
}

CurlResult PutAsset(const ViraServer& s, const std::string& secret, const Asset& asset,
                    const std::string& suffix = "") {
  // The hash in the name keeps the upload files of different assets apart in the shared directory.
  // The suffix goes after the file name in the URL, as "/repair" does in the lifecycle test.
  const std::string file = s.dir() / ("upload-" + asset.Hash());
  WriteFileText(file, asset.content);
  return PutFile(s, secret, "/api/v1/assets/" + asset.FileName() + suffix, file);
}

CurlResult HeadAsset(const ViraServer& s, const Asset& asset) {
  // -I makes curl send HEAD, so the answer has headers and no body.
  return Curl(s.dir().path(), Args(Bearer(s.deploy_secret()), {"-I", s.url("/api/v1/assets/" + asset.FileName())}));
}

CurlResult Publish(const ViraServer& s, const std::string& secret, const std::string& folder) {
  // -F alone makes curl send a multipart POST, so no -X is needed.
  return Curl(s.dir().path(), Args(Args(Bearer(secret), ReleaseForm(folder)), {s.url("/api/v1/releases")}));
}

CurlResult Get(const ViraServer& s, const std::string& secret, const std::string& path) {
  return Curl(s.dir().path(), Args(Bearer(secret), {s.url(path)}));
}

CurlResult Post(const ViraServer& s, const std::string& secret, const std::string& path, const std::string& json) {
  // An empty json still sends a POST, with an empty body. Text that starts with "@" would be taken
  // by curl as a file name.
  return Curl(s.dir().path(),
              Args(Bearer(secret), {"-X", "POST", "-H", "Content-Type: application/json", "-d", json, s.url(path)}));
}

// Releases are ordered by their second, then by the random part of their
// ID; a release published after this returns is newer than all before.
void NextSecond() {
  // At 12:00:07.300 the ceiling is 12:00:08, and the sleep ends at 12:00:08.010, just inside the
  // new second.
  auto now = std::chrono::system_clock::now();
  std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(10));
}

// A value that is not a string comes back as its JSON text, null as "null", so a wrong type shows
// up as a failed comparison instead of an exception.
std::string Str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// Checks a refusal in full: HTTP status, the code in the body, the exact message and a request ID
// in the data. Status and code are separate arguments because one status can carry several codes:
// 409 comes with 40900 and with 40901 in these tests. The checks are EXPECTs, so a mismatch does
// not end the test.
void ExpectError(const CurlResult& r, int status, int64_t code, const std::string& msg) {
  EXPECT_EQ(r.status, status) << r.body << r.err;
  EXPECT_EQ(r.Code(), code);
  EXPECT_EQ(r.Msg(), msg);
  EXPECT_TRUE(r.Data().contains("requestId")) << r.body;
}

// Stores one asset, then sends requests that must all be refused, most of them aimed at that
// asset's own path. The steps share one server and one store, so the closing read of the stored
// file covers every refusal before it.
TEST(ServeE2E, AssetUploadCheckAndRefusals) {
  ViraServer s;
  const Asset logo{"the logo, as png bytes"};
  const std::string stored = s.data_dir() + "/assets/" + logo.Key();

  CurlResult first = PutAsset(s, s.deploy_secret(), logo);
  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Data(), (json::object{{"created", true}, {"key", logo.Key()}}));
  EXPECT_EQ(ReadFileText(stored), logo.content);
  EXPECT_EQ(vira::testing::ModeOf(stored), 0644);

  // The same bytes lead to the same key, so a second upload succeeds with 200 and created false
  // instead of 201, here even with another token.
  CurlResult again = PutAsset(s, s.admin_secret(), logo);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Data(), (json::object{{"created", false}, {"key", logo.Key()}}));

  CurlResult head = HeadAsset(s, logo);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(logo.content.size()));
  EXPECT_EQ(head.Header("Content-Type"), "image/png");
  EXPECT_EQ(head.Header("Cache-Control"), "no-store");
  EXPECT_EQ(head.body, "");

  // A HEAD answer has no body to hold an error, so ExpectError does not fit here and the request
  // ID is looked for in the headers.
  CurlResult missing = HeadAsset(s, Asset{"never uploaded"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.Header("X-Request-ID"), "");
  EXPECT_EQ(missing.body, "");

  const std::string other = s.dir() / "other.bin";
  WriteFileText(other, "other bytes");
  const std::string too_big = s.dir() / "too-big.bin";
  // The server's fileBytes must be below 4097 for this file to be refused. Its case below uses the
  // true hash of these bytes in the path, which leaves the size as the only thing wrong.
  WriteFileText(too_big, std::string(4097, 'b'));
  const std::string logo_path = "/api/v1/assets/" + logo.FileName();
  // args holds the whole curl command line, since the cases differ in token, body form and path.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    int64_t code;
    std::string msg;
  };
  // The cases also fix which check wins. "no token" and "repair with a deploy token" send bytes
  // that do not match the hash in the path, yet expect 401 and 403, not 422: authentication and
  // permission are settled before the content. The upper-case hash has the right length of 64, so
  // only its letter case can make it invalid.
  const Case cases[] = {
      {"bytes that hash differently",
       Args(Bearer(s.deploy_secret()), {"-X", "PUT", "--data-binary", "@" + other, s.url(logo_path)}), 422, 42200,
       "asset hash does not match the request path"},
      {"multipart body", Args(Bearer(s.deploy_secret()), {"-X", "PUT", "-F", "file=@" + other, s.url(logo_path)}), 415,
       41500, "asset upload must use raw bytes"},
      {"body over fileBytes",
       Args(Bearer(s.deploy_secret()),
            {"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + too_big,
             s.url("/api/v1/assets/" + Asset{std::string(4097, 'b')}.FileName())}),
       413, 41300, "asset exceeds configured size limit"},
      {"no token",
       {"-X", "PUT", "--data-binary", "@" + other, s.url(logo_path)},
       401,
       40100,
       "authentication required"},
      {"upper-case hash",
       Args(Bearer(s.deploy_secret()),
            {"-X", "PUT", "--data-binary", "@" + other, s.url("/api/v1/assets/" + std::string(64, 'A') + ".png")}),
       400, 40000, "invalid asset key"},
      {"no extension",
       Args(Bearer(s.deploy_secret()),
            {"-X", "PUT", "--data-binary", "@" + other, s.url("/api/v1/assets/" + logo.Hash())}),
       400, 40000, "invalid asset path"},
      {"repair with a deploy token",
       Args(Bearer(s.deploy_secret()), {"-X", "PUT", "--data-binary", "@" + other, s.url(logo_path + "/repair")}), 403,
       40300, "admin permission required"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure inside ExpectError, which would otherwise report the
    // same lines for every case.
    SCOPED_TRACE(c.name);
    ExpectError(Curl(s.dir().path(), c.args), c.status, c.code, c.msg);
  }
  EXPECT_EQ(ReadFileText(stored), logo.content);
  EXPECT_EQ(s.Stop(), 0);
}

// Publishing, listing, activating, repairing and collecting, each checked
// on the data directory too. Retention keeps the two newest releases and
// the current one.
TEST(ServeE2E, ReleaseLifecycle) {
  // Later steps depend on these values: the 4097-byte page is one byte over fileBytes while its
  // packed upload stays far below requestBytes, and keepReleases decides which release the third
  // publish removes.
  ViraServer s("requestBytes: 65536\nfileBytes: 4096\nkeepReleases: 2\n");
  const std::string data = s.data_dir();
  const Asset used{"an image the releases show"};
  const Asset spare{"a font nobody refers to", "woff2"};
  // Both uploads are ASSERTs because the rest builds on them: the releases name used, and spare,
  // which no manifest lists, is what the collection must find.
  ASSERT_EQ(PutAsset(s, s.deploy_secret(), used).status, 201);
  ASSERT_EQ(PutAsset(s, s.deploy_secret(), spare).status, 201);

  CurlResult one = Publish(s, s.deploy_secret(), WriteRelease(s.dir(), "one", "<h1>one</h1>\n", {used}));
  ASSERT_EQ(one.status, 201) << one.body << one.err;
  json::object one_view = one.Data().at("release").as_object();
  const std::string one_id = Str(one_view.at("id"));
  EXPECT_EQ(one_view.at("isCurrent"), true);
  // "ci" is the token behind deploy_secret(), so the release records who published it.
  EXPECT_EQ(one_view.at("tokenName"), "ci");
  // Compared with the version the server logged at its start, so the test needs no change when the
  // version does.
  EXPECT_EQ(one_view.at("viraVersion"), s.Events("vira listening").at(0).at("version"));
  EXPECT_EQ(Str(one_view.at("blogCommit")), std::string(40, 'a'));
  EXPECT_EQ(ReadFileText(data + "/current/index.html"), "<h1>one</h1>\n");

  // tar's default record padding after the end marker is refused, and the
  // refused upload leaves nothing behind.
  CurlResult padded =
      Publish(s, s.deploy_secret(), WriteRelease(s.dir(), "padded", "<h1>padded</h1>\n", {used}, TarRecords::kDefault));
  ExpectError(padded, 422, 42200, "invalid release archive");
  // Exact sets, so a leftover directory or manifest of the refused upload under any name would
  // fail here.
  EXPECT_EQ(ListDir(data + "/releases"), std::set<std::string>{one_id});
  EXPECT_EQ(ListDir(data + "/manifests"), std::set<std::string>{one_id + ".json"});

  // A site file over fileBytes.
  CurlResult large = Publish(s, s.deploy_secret(), WriteRelease(s.dir(), "large", std::string(4097, 'l'), {}));
  ExpectError(large, 413, 41300, "release upload exceeds configured limits");

  // A release that names an asset the store lacks.
  CurlResult lacking =
      Publish(s, s.deploy_secret(), WriteRelease(s.dir(), "lacking", "<h1>lacking</h1>\n", {Asset{"not uploaded"}}));
  ExpectError(lacking, 409, 40901, "release references missing or invalid assets");
  // Compared as text, which also fixes the order of the members; comparing the objects themselves
  // would ignore it.
  EXPECT_EQ(
      json::serialize(lacking.Data().at("details")),
      json::serialize(json::object{
          {"invalidAssetCount", 1},
          {"invalidAssets", json::array{json::object{{"key", Asset{"not uploaded"}.Key()}, {"reason", "missing"}}}}}));

  // Without the wait both releases could fall in the same second, and the random part of the ID
  // would decide which one is listed first.
  NextSecond();
  CurlResult two = Publish(s, s.admin_secret(), WriteRelease(s.dir(), "two", "<h1>two</h1>\n", {used}));
  ASSERT_EQ(two.status, 201) << two.body;
  const std::string two_id = Str(two.Data().at("release").at("id"));

  CurlResult list = Get(s, s.deploy_secret(), "/api/v1/releases");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::object listed = list.Data();
  // Publishing moved current to the new release, and the list runs from newest to oldest.
  EXPECT_EQ(Str(listed.at("currentReleaseId")), two_id);
  // A reference into listed, which must therefore outlive it.
  const json::array& releases = listed.at("releases").as_array();
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(Str(releases[0].at("id")), two_id);
  EXPECT_EQ(releases[0].at("isCurrent"), true);
  EXPECT_EQ(Str(releases[1].at("id")), one_id);
  EXPECT_EQ(releases[1].at("isCurrent"), false);

  // Goes back to the older release, which takes an admin token although a deploy token may
  // publish. The refused attempt comes first, so the success after it is due to the token alone.
  const std::string activate_one = "/api/v1/releases/" + one_id + "/activate";
  ExpectError(Post(s, s.deploy_secret(), activate_one, ""), 403, 40300, "admin permission required");
  CurlResult activated = Post(s, s.admin_secret(), activate_one, "");
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_EQ(Str(activated.Data().at("release").at("id")), one_id);
  EXPECT_EQ(activated.Data().at("release").at("isCurrent"), true);
  // The link's target is relative to the data directory, not an absolute path.
  EXPECT_EQ(std::filesystem::read_symlink(data + "/current"), "releases/" + one_id);
  EXPECT_EQ(ReadFileText(data + "/current/index.html"), "<h1>one</h1>\n");

  // A damaged stored asset is put right by uploading its content again.
  const std::string used_file = data + "/assets/" + used.Key();
  // Written straight into the store, behind the service's back, so the file no longer matches the
  // hash in its name.
  WriteFileText(used_file, "bit rot");
  CurlResult repaired = PutAsset(s, s.admin_secret(), used, "/repair");
  EXPECT_EQ(repaired.status, 200) << repaired.body;
  EXPECT_EQ(repaired.Data(), (json::object{{"key", used.Key()}, {"repaired", true}}));
  EXPECT_EQ(ReadFileText(used_file), used.content);
  // The second repair finds the file intact and says so with repaired false, still as a success.
  CurlResult intact = PutAsset(s, s.admin_secret(), used, "/repair");
  EXPECT_EQ(intact.Data(), (json::object{{"key", used.Key()}, {"repaired", false}}));

  // Only the asset that no retained release names is collected.
  const std::string gc = "/api/v1/maintenance/gc";
  ExpectError(Post(s, s.deploy_secret(), gc, R"({"dryRun":true})"), 403, 40300, "admin permission required");
  // dryRun has no default: a request that leaves it out is refused rather than taken as either a
  // trial or a real deletion.
  ExpectError(Post(s, s.admin_secret(), gc, "{}"), 400, 40000, "dryRun is required");
  const int64_t spare_size = static_cast<int64_t>(spare.content.size());
  // The dry run names the same candidate as the real one but deletes nothing. Releases one and two
  // both list used, which leaves spare as the single candidate, with the 23 bytes of its content.
  // The HEAD requests after each run check the reported result against the store.
  CurlResult dry = Post(s, s.admin_secret(), gc, R"({"dryRun":true})");
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Data(), (json::object{{"candidateBytes", spare_size},
                                      {"candidateCount", 1},
                                      {"deletedBytes", 0},
                                      {"deletedCount", 0},
                                      {"dryRun", true},
                                      {"sampleKeys", json::array{spare.Key()}}}));
  EXPECT_EQ(HeadAsset(s, spare).status, 200);
  CurlResult real = Post(s, s.admin_secret(), gc, R"({"dryRun":false})");
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(real.Data(), (json::object{{"candidateBytes", spare_size},
                                       {"candidateCount", 1},
                                       {"deletedBytes", spare_size},
                                       {"deletedCount", 1},
                                       {"dryRun", false},
                                       {"sampleKeys", json::array{spare.Key()}}}));
  EXPECT_EQ(HeadAsset(s, spare).status, 404);
  EXPECT_EQ(HeadAsset(s, used).status, 200);

  // A third release pushes the first out: it is neither among the two
  // newest nor current.
  NextSecond();
  CurlResult three = Publish(s, s.deploy_secret(), WriteRelease(s.dir(), "three", "<h1>three</h1>\n", {used}));
  ASSERT_EQ(three.status, 201) << three.body;
  const std::string three_id = Str(three.Data().at("release").at("id"));
  // Read right after the publish, with no maintenance call between, so retention is applied as
  // part of publishing. The manifest goes together with its release.
  EXPECT_EQ(ListDir(data + "/releases"), (std::set<std::string>{two_id, three_id}));
  EXPECT_EQ(ListDir(data + "/manifests"), (std::set<std::string>{two_id + ".json", three_id + ".json"}));

  EXPECT_EQ(s.Stop(), 0);
}

// Follows the "ci" token from listing through reveal to revocation. The order matters:
// deploy_secret() has to be refused with 403 while its token is still valid, because after the
// revocation the same secret gets 401.
TEST(ServeE2E, TokenListRevealAndRevocationBesideTheService) {
  ViraServer s;
  CurlResult list = Get(s, s.admin_secret(), "/api/v1/tokens");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::object listed = list.Data();
  const json::array& tokens = listed.at("tokens").as_array();
  ASSERT_EQ(tokens.size(), 2u);
  std::set<std::string> names;
  std::string ci_id;
  for (const json::value& t : tokens) {
    const json::object& view = t.as_object();
    std::set<std::string> members;
    for (const auto& m : view) members.insert(std::string(m.key()));
    // The exact set of members keeps the secret out of the list: an added "token" member would
    // fail here.
    EXPECT_EQ(members, (std::set<std::string>{"createdAt", "id", "name", "permission", "revokedAt"}));
    EXPECT_TRUE(view.at("revokedAt").is_null());
    names.insert(Str(view.at("name")));
    // Picked by name, so the test does not depend on the order of the list. The ID is needed
    // because the secret's path uses it, while the command below takes the name.
    if (view.at("name") == "ci") ci_id = Str(view.at("id"));
  }
  EXPECT_EQ(names, (std::set<std::string>{"ci", "root"}));

  const std::string secret_path = "/api/v1/tokens/" + ci_id + "/secret";
  CurlResult revealed = Get(s, s.admin_secret(), secret_path);
  ASSERT_EQ(revealed.status, 200) << revealed.body;
  // The revealed token is the very secret the deploy requests send, not a hash or a shortened
  // form.
  EXPECT_EQ(revealed.Data(),
            (json::object{{"id", ci_id}, {"name", "ci"}, {"permission", "deploy"}, {"token", s.deploy_secret()}}));

  ExpectError(Get(s, s.deploy_secret(), "/api/v1/tokens"), 403, 40300, "admin permission required");
  ExpectError(Get(s, s.deploy_secret(), secret_path), 403, 40300, "admin permission required");

  // The token command works on the database while the service runs.
  auto revoked = vira::testing::RunProcess(VIRA_BINARY, {"token", "revoke", "ci"}, s.dir().path());
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  // Even an admin can no longer reveal the secret, and the answer is a conflict rather than "not
  // found", so the revoked token is still known.
  ExpectError(Get(s, s.admin_secret(), secret_path), 409, 40900, "token has been revoked");
  // The lifecycle test gets 200 for this path with a deploy token, so the 401 comes from the
  // revocation and not from a lack of permission.
  CurlResult refused = Get(s, s.deploy_secret(), "/api/v1/releases");
  ExpectError(refused, 401, 40100, "authentication required");
  EXPECT_EQ(refused.Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace vira::e2e

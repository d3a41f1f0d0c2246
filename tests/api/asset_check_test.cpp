// POST /api/v1/assets/check: many assets in one request, answered as HEAD
// answers each of them; over fakes and over the real asset store.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "api/adapters.h"
#include "api_test_util.h"
#include "base/crypto.h"
#include "testing/temp_dir.h"

namespace vira::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Other tests append "/" or "/repair" to this to reach neighbouring paths, so it must stay the
// exact endpoint path without a trailing slash.
const std::string kPath = "/api/v1/assets/check";

// Builds a stored key from one repeated character: KeyOf('1') is "11/", then 64 ones, then ".png".
// The shard agrees with the hash because both repeat the same digit, and a higher digit sorts
// later, so listing digits upwards meets the endpoint's rule of ascending keys.
std::string KeyOf(char digit, std::string_view extension = "png") {
  return fmt::format("{}{}/{}.{}", digit, digit, std::string(64, digit), extension);
}

// The doubled braces are fmt's escape for literal ones. The key goes in without JSON escaping, so
// it must hold no quote or backslash. The size is signed so that a case can send -1.
std::string Entry(const std::string& key, int64_t size) {
  return fmt::format(R"({{"key":"{}","size":{}}})", key, size);
}

// Elements are joined as raw text, so a case can pass broken ones such as "{}" or a bare string.
// Body({}) yields {"assets":[]}, which is a valid request.
std::string Body(const std::vector<std::string>& entries) {
  std::string body = R"({"assets":[)";
  for (size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  return body + "]}";
}

// Keys 1 and 6 match their stored sizes, 10 and 0, so neither is reported, and an empty file
// counts as sound. Keys 2 and 5 are missing. Key 3 holds 7 bytes but is asked for with 8. Key 4
// fails with a wrapped conflict, which must be recognised through the added text.
TEST(AssetCheckTest, AnswersMissingAndDamagedInTheAskersOrder) {
  Fixture f;
  // What the store would answer to HEAD for each key.
  const std::map<std::string, Result<asset::HeadResult>> store = {
      {KeyOf('1'), asset::HeadResult{KeyOf('1'), 10, "image/png"}},
      {KeyOf('2'), Fail(asset::ErrAssetNotFound)},
      {KeyOf('3'), asset::HeadResult{KeyOf('3'), 7, "image/png"}},
      {KeyOf('4'), Fail(Errorf("inspect asset file: {}", asset::ErrAssetConflict))},
      {KeyOf('5'), Fail(asset::ErrAssetNotFound)},
      {KeyOf('6'), asset::HeadResult{KeyOf('6'), 0, "image/png"}},
  };
  std::vector<std::string> asked;
  // at() throws for a key outside the table, so a key altered on its way to the store cannot pass
  // for a missing one.
  f.assets->head = [&](std::string_view key) -> Result<asset::HeadResult> {
    asked.emplace_back(key);
    return store.at(std::string(key));
  };
  Response resp = f.Do({.method = "POST",
                        .path = kPath,
                        .body = Body({Entry(KeyOf('1'), 10), Entry(KeyOf('2'), 5), Entry(KeyOf('3'), 8),
                                      Entry(KeyOf('4'), 1), Entry(KeyOf('5'), 0), Entry(KeyOf('6'), 0)}),
                        .bearer = kDeploySecret});
  ASSERT_EQ(resp.status, 200) << resp.body;
  // The size in a size_mismatch element is the stored 7, not the 8 the client claimed, and a
  // not_regular element carries no size. Both lists keep the request's order, and "damaged"
  // precedes "missing" because data members are written in key order.
  EXPECT_EQ(resp.body, fmt::format(R"({{"code":0,"msg":"","data":{{"damaged":[{{"key":"{}","reason":"size_mismatch",)"
                                   R"("size":7}},{{"key":"{}","reason":"not_regular"}}],"missing":["{}","{}"]}}}})"
                                   "\n",
                                   KeyOf('3'), KeyOf('4'), KeyOf('2'), KeyOf('5')));
  // One lookup per element: a refusal for one key does not end the walk over the rest.
  EXPECT_EQ(asked.size(), 6u);
  auto events = f.log.Events("asset operation");
  // The request is logged as one summary with counts, not as one event per asset.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(AttrNames(events[0]), ElementsAre("request_id", "phase", "result", "assets", "missing", "damaged",
                                                "token_id", "token_name", "token_permission"));
  EXPECT_EQ(S(events[0].at("phase")), "check");
  EXPECT_EQ(I(events[0].at("assets")), 6);
  EXPECT_EQ(I(events[0].at("missing")), 2);
  EXPECT_EQ(I(events[0].at("damaged")), 2);

  // An empty list is a valid question. Both arrays are still present in the answer, so a client
  // need not handle absent members.
  Response none = f.Do({.method = "POST", .path = kPath, .body = R"({"assets":[]})", .bearer = kAdminSecret});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"code":0,"msg":"","data":{"damaged":[],"missing":[]}})"
                       "\n");
}

// The cases go from the whole body, through the shape of an element and its size, to the key
// itself and the order of keys. Together they pin that unknown or repeated members are refused
// rather than ignored.
TEST(AssetCheckTest, MalformedBodiesAreRefusedWithOneMessage) {
  const std::string k1 = KeyOf('1'), k2 = KeyOf('2');
  // Some rows sit right on a boundary: 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, and "12/" does not match a hash that begins with 11. Keys must strictly ascend,
  // so an equal neighbour is refused just like a smaller one.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "assets"},
      {"null", "null"},
      {"an array", "[]"},
      {"no assets", "{}"},
      {"assets null", R"({"assets":null})"},
      {"assets an object", R"({"assets":{}})"},
      {"another member", R"({"assets":[],"dryRun":true})"},
      {"assets twice", R"({"assets":[],"assets":[]})"},
      {"text after the object", R"({"assets":[]} x)"},
      {"two objects", R"({"assets":[]}{"assets":[]})"},
      {"element not an object", Body({"\"" + k1 + "\""})},
      {"no size", Body({R"({"key":")" + k1 + R"("})"})},
      {"no key", Body({R"({"size":1})"})},
      {"another member in an element", Body({R"({"key":")" + k1 + R"(","size":1,"sha256":"x"})"})},
      {"size twice", Body({R"({"key":")" + k1 + R"(","size":1,"size":2})"})},
      {"negative size", Body({Entry(k1, -1)})},
      {"fractional size", Body({R"({"key":")" + k1 + R"(","size":1.5})"})},
      {"size with an exponent", Body({R"({"key":")" + k1 + R"(","size":1e3})"})},
      {"size as text", Body({R"({"key":")" + k1 + R"(","size":"1"})"})},
      {"size beyond 64 bits", Body({R"({"key":")" + k1 + R"(","size":9223372036854775808})"})},
      {"key not a string", Body({R"({"key":1,"size":1})"})},
      {"key of a request path", Body({Entry(std::string(64, '1') + ".png", 1)})},
      {"key in capitals", Body({Entry("AA/" + std::string(64, 'A') + ".png", 1)})},
      {"key with a capital extension", Body({Entry("11/" + std::string(64, '1') + ".PNG", 1)})},
      {"key under another shard", Body({Entry("12/" + std::string(64, '1') + ".png", 1)})},
      {"extension not allowed", Body({Entry(KeyOf('1', "exe"), 1)})},
      {"keys out of order", Body({Entry(k2, 1), Entry(k1, 1)})},
      {"a key twice", Body({Entry(k1, 1), Entry(k1, 1)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the event count below at exactly one request's worth.
    Fixture f;
    int heads = 0;
    f.assets->head = [&](std::string_view) -> Result<asset::HeadResult> {
      ++heads;
      return Fail(asset::ErrAssetNotFound);
    };
    Response resp = f.Do({.method = "POST", .path = kPath, .body = c.body, .bearer = kDeploySecret});
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.Code(), 40000);
    EXPECT_EQ(resp.Msg(), "invalid asset check request");
    // The body is validated to its end before the first lookup. For "a key twice" the fault shows
    // only at the second element, so a handler that looked keys up while parsing would have
    // counted 1 here.
    EXPECT_EQ(heads, 0);
    EXPECT_EQ(f.log.Events().size(), 1u);  // the access event alone
  }
}

// The limits are those of release manifests, one on bytes and one on the number of assets. Zero
// switches a limit off, as the last row shows for both, and a body exactly at both limits still
// passes.
TEST(AssetCheckTest, BoundedByTheManifestsLimits) {
  // The byte limits below are taken from this text's own length, so they stay exact if Entry or
  // Body changes its format.
  const std::string two = Body({Entry(KeyOf('1'), 1), Entry(KeyOf('2'), 1)});
  const struct {
    const char* name;
    int64_t manifest_bytes, manifest_assets;
    std::string body;
    // A chunked body has no declared length, so the byte limit can only be hit while reading. The
    // answer must be the same 413 as for a declared length.
    bool chunked;
    int status;
  } cases[] = {
      {"at both limits", static_cast<int64_t>(two.size()), 2, two, false, 200},
      {"one asset too many", 0, 1, two, false, 413},
      // Empty objects are the cheapest elements: still counted as assets.
      {"many empty elements", 0, 2, Body({"{}", "{}", "{}", "{}", "{}"}), false, 413},
      {"declared past the byte limit", static_cast<int64_t>(two.size()) - 1, 2, two, false, 413},
      {"sent past the byte limit", static_cast<int64_t>(two.size()) - 1, 2, two, true, 413},
      {"no limits configured", 0, 0, two, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.Limits.ManifestBytes = c.manifest_bytes;
    f.options.Limits.ManifestAssets = c.manifest_assets;
    Response resp =
        f.Do({.method = "POST", .path = kPath, .body = c.body, .chunked = c.chunked, .bearer = kDeploySecret});
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // The five empty elements are also malformed, yet the answer is 413 and not 400: the count
    // limit is applied before an element's missing members are complained about.
    if (c.status == 413) {
      EXPECT_EQ(resp.Msg(), "asset check request exceeds configured limits");
    }
  }

  // A declared length past the limit is refused before a byte is read.
  Fixture f;
  f.options.Limits.ManifestBytes = 100;
  UntouchableReader body;
  // 101 is one past the limit of 100. The reader notes whether it was touched, which tells a
  // refusal by header from one made after reading.
  Response resp =
      f.Do({.method = "POST", .path = kPath, .declared_length = 101, .body_reader = &body, .bearer = kDeploySecret});
  EXPECT_EQ(resp.status, 413);
  EXPECT_FALSE(body.read);
}

TEST(AssetCheckTest, AStoreFailureIsAnsweredAsHeadAnswersIt) {
  Fixture f;
  // The text holds a server path, so finding it in the log below would show that internal detail
  // leaks.
  const Error failure("lstat /srv/vira/assets/22: input/output error");
  f.assets->head = [&](std::string_view key) -> Result<asset::HeadResult> {
    // Key 1 is answered as missing before key 2 fails, so the failure arrives when a partial
    // result already exists.
    if (key == KeyOf('2')) return Fail(failure);
    return Fail(asset::ErrAssetNotFound);
  };
  Response resp = f.Do({.method = "POST",
                        .path = kPath,
                        .body = Body({Entry(KeyOf('1'), 1), Entry(KeyOf('2'), 1), Entry(KeyOf('3'), 1)}),
                        .bearer = kDeploySecret});
  // An unexpected store error fails the whole request. A partial list would let the client take
  // the unchecked keys for sound.
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.Msg(), "asset operation failed");
  EXPECT_THAT(f.log.Text(), Not(HasSubstr(failure.message())));
  auto failed = f.log.Events("asset operation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(S(failed[0].at("phase")), "check");
  EXPECT_EQ(S(failed[0].at("reason")), "internal");
  EXPECT_EQ(S(failed[0].at("asset_key")), KeyOf('2'));
  // Events matches the whole message, so the failure event is not counted here; no success summary
  // may accompany it.
  EXPECT_TRUE(f.log.Events("asset operation").empty());

  Fixture absent;
  absent.no_assets = true;
  // The list is empty and needs no lookup, yet the absent service is still reported.
  Response unavailable = absent.Do({.method = "POST", .path = kPath, .body = Body({}), .bearer = kDeploySecret});
  EXPECT_EQ(unavailable.status, 500);
  EXPECT_EQ(unavailable.Msg(), "asset service unavailable");
}

// The new path takes only POST: every other request on it, and every other
// path under /api/v1/assets/, is answered as before the check existed.
TEST(AssetCheckTest, OtherRequestsOnThePathAnswerAsBefore) {
  // "check" has no dot, so HEAD and PUT treat it as a malformed asset path. "check.png" gets past
  // that test and fails as a key instead. On "/repair" the permission is tested before the path: a
  // deploy token gets 403 where an admin gets 400.
  const struct {
    const char* method;
    std::string path, bearer;
    int status;
    std::string msg;
  } cases[] = {
      {"HEAD", kPath, kDeploySecret, 400, ""},
      {"PUT", kPath, kDeploySecret, 400, "invalid asset path"},
      {"GET", kPath, kDeploySecret, 404, "resource not found"},
      {"DELETE", kPath, kAdminSecret, 404, "resource not found"},
      {"POST", kPath + "/", kDeploySecret, 404, "resource not found"},
      {"POST", "/api/v1/assets/Check", kDeploySecret, 404, "resource not found"},
      {"POST", "/api/v1/assets/check.png", kDeploySecret, 404, "resource not found"},
      {"PUT", "/api/v1/assets/check.png", kDeploySecret, 400, "invalid asset key"},
      {"POST", kPath + "/repair", kAdminSecret, 404, "resource not found"},
      {"PUT", kPath + "/repair", kAdminSecret, 400, "invalid asset path"},
      {"PUT", kPath + "/repair", kDeploySecret, 403, "admin permission required"},
      {"POST", "/api/v1/assets", kDeploySecret, 404, "resource not found"},
      {"POST", kPath, "", 401, "authentication required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Fixture f;
    // The body is a valid check request throughout, so a refusal comes from the method, the path
    // or the token and not from the content.
    Response resp = f.Do({.method = c.method, .path = c.path, .body = Body({}), .bearer = c.bearer});
    EXPECT_EQ(resp.status, c.status);
    // A HEAD answer has no body, so there is no envelope to take a message from.
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(resp.body, "");
    } else {
      EXPECT_EQ(resp.Msg(), c.msg);
    }
    EXPECT_EQ(f.assets->put_calls, 0);
  }
}

// Three files are uploaded through the handler, two of them are then damaged directly on disk, and
// a fourth key is never stored. The check must see the disk as it is now, not as the uploads left
// it.
TEST(AssetCheckTest, OverTheRealStore) {
  vira::testing::TempDir tmp;
  auto store = asset::NewStore(tmp.path(), 1000);
  ASSERT_TRUE(store) << store.error().message();
  LogCapture log;
  auto handler = NewHandlerWithMaintenance(log.logger(), nullptr, std::make_shared<FakeTokens>(),
                                           std::make_shared<AssetStoreAdapter>(*store), nullptr);
  // Uploads content under its own hash and returns the stored key, whose shard is the hash's first
  // two characters. It expects 201, so contents must differ between calls.
  auto put = [&](const std::string& content) {
    const std::string hash = Sha256Hex(content);
    Response r =
        Serve(*handler,
              {.method = "PUT", .path = "/api/v1/assets/" + hash + ".pdf", .body = content, .bearer = kDeploySecret});
    EXPECT_EQ(r.status, 201) << r.body;
    return hash.substr(0, 2) + "/" + hash + ".pdf";
  };
  const std::string sound = put("sound"), shrunk = put("shrunk"), replaced = put("replaced");
  const std::string absent = KeyOf('0', "pdf");
  // Three bytes remain where the request will claim six, which gives size_mismatch.
  ASSERT_TRUE(vira::testing::WriteFileText(tmp / shrunk, "shr"));
  // The file has to go first, because a directory cannot be created where a file of that name
  // exists.
  std::filesystem::remove(tmp / replaced);
  std::filesystem::create_directory(tmp / replaced);

  // The hashes have no predictable order, and the endpoint refuses keys that do not ascend. The
  // map sorts them, so the entries built from it are in a valid order.
  std::map<std::string, int64_t> sizes = {{sound, 5}, {shrunk, 6}, {replaced, 8}, {absent, 1}};
  std::vector<std::string> entries;
  for (const auto& [key, size] : sizes) entries.push_back(Entry(key, size));
  Response resp = Serve(*handler, {.method = "POST", .path = kPath, .body = Body(entries), .bearer = kDeploySecret});
  ASSERT_EQ(resp.status, 200) << resp.body;
  json::object data = resp.Data();
  EXPECT_EQ(S(data.at("missing")), "[\"" + absent + "\"]");
  // The order of the two damaged keys depends on their hashes, so they are compared through a map.
  // Comparing the whole map also shows that the sound file is not reported.
  std::map<std::string, std::string> reasons;
  for (const json::value& d : data.at("damaged").as_array())
    reasons[S(d.as_object().at("key"))] = S(d.as_object().at("reason"));
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{shrunk, "size_mismatch"}, {replaced, "not_regular"}}));
}

}  // namespace
}  // namespace vira::api::testing

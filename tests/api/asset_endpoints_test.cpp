// Asset endpoints: upload, check and repair, over fakes and over the real
// asset store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api/adapters.h"
#include "api_test_util.h"
#include "asset/key.h"
#include "base/crypto.h"
#include "maintenance/service.h"
#include "testing/temp_dir.h"

namespace vira::api::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fakes do not compare this with the body, so tests over them can send "x" under it. The real
// store does compare, and its tests use computed hashes.
const std::string kHash = std::string(64, 'a');
// The form the store uses, with the hash's first two characters as a directory. kHash must be
// defined above, since constants in one file are initialised in order.
const std::string kKey = "aa/" + kHash + ".png";
// The form a client uses: it has no shard directory, and the server derives the stored key from
// it.
const std::string kPath = "/api/v1/assets/" + kHash + ".png";

// Refusals come in two stages with different messages. A path without a usable name and extension
// is an "invalid asset path"; one that splits properly but has a bad hash or extension is an
// "invalid asset key".
TEST(AssetEndpointsTest, PathsAndKeys) {
  struct Case {
    std::string name, path;
    int status;
    std::string msg;
    std::string key;  // stored key on success
  };
  // Only the extension is folded to lower case: ".PNG" is stored as ".png", while a hash in
  // capitals is refused. ".tar.gz" passes the path stage and fails as a key. The stored form
  // "aa/..." is no valid request path, because of its slash.
  const Case cases[] = {
      {"plain", "/api/v1/assets/" + kHash + ".png", 201, "", kKey},
      {"upper-case extension", "/api/v1/assets/" + kHash + ".PNG", 201, "", kKey},
      {"upper-case hash", "/api/v1/assets/" + std::string(64, 'A') + ".png", 400, "invalid asset key", ""},
      {"two dots", "/api/v1/assets/" + kHash + ".tar.gz", 400, "invalid asset key", ""},
      {"extension not allowed", "/api/v1/assets/" + kHash + ".exe", 400, "invalid asset key", ""},
      {"short hash", "/api/v1/assets/abc.png", 400, "invalid asset key", ""},
      {"nothing after the prefix", "/api/v1/assets/", 400, "invalid asset path", ""},
      {"no dot", "/api/v1/assets/" + kHash, 400, "invalid asset path", ""},
      {"leading dot", "/api/v1/assets/.png", 400, "invalid asset path", ""},
      {"trailing dot", "/api/v1/assets/" + kHash + ".", 400, "invalid asset path", ""},
      {"slash inside", "/api/v1/assets/aa/" + kHash + ".png", 400, "invalid asset path", ""},
      {"repair of nothing", "/api/v1/assets//repair", 400, "invalid asset path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Repair needs an admin, so the admin token lets "//repair" get as far as the path check
    // instead of ending in 403.
    Response resp = f.Do({.method = "PUT", .path = c.path, .body = "x", .bearer = kAdminSecret});
    EXPECT_EQ(resp.status, c.status);
    if (c.status >= 400) {
      EXPECT_EQ(resp.Code(), 40000);
      EXPECT_EQ(resp.Msg(), c.msg);
      EXPECT_EQ(f.assets->put_calls, 0);
      // Refusals before the operation starts log only the access event.
      EXPECT_EQ(f.log.Events().size(), 1u);
    } else {
      EXPECT_EQ(S(resp.Data().at("key")), c.key);
    }
  }
}

// Content type and declared length are judged from the headers. This spares the server from
// receiving a body it would refuse anyway.
TEST(AssetEndpointsTest, BodyChecksComeBeforeAnythingIsRead) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> content_type;
    // The length the client announces, with no such body behind it. 1001 is one past the limit of
    // 1000, while 9 is well within it, so the 415 rows can fail on their content type only.
    std::optional<uint64_t> declared;
    int status;
    std::string msg;
  };
  const std::string repair = kPath + "/repair";
  const Case cases[] = {
      {"multipart form", kPath, "multipart/form-data; boundary=x", 9, 415, "asset upload must use raw bytes"},
      {"multipart in capitals", kPath, "MULTIPART/Mixed", 9, 415, "asset upload must use raw bytes"},
      {"multipart with spaces", kPath, " multipart/related ; type=x", 9, 415, "asset upload must use raw bytes"},
      {"not a media type", kPath, "not a media type", 9, 415, "asset upload must use raw bytes"},
      {"repair multipart", repair, "multipart/form-data", 9, 415, "asset repair must use raw bytes"},
      {"declared too large", kPath, std::nullopt, 1001, 413, "asset exceeds configured size limit"},
      {"declared too large, octet stream", kPath, "application/octet-stream", 1001, 413,
       "asset exceeds configured size limit"},
      {"repair declared too large", repair, std::nullopt, 1001, 413, "asset exceeds configured size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.AssetBytes = 1000;
    // Stands in for the body and records a read, which is the only way to see that a refusal came
    // first.
    UntouchableReader body;
    // The admin token serves both kinds of row: uploads accept it, and repair requires it.
    TestRequest req{
        .method = "PUT", .path = c.path, .declared_length = c.declared, .body_reader = &body, .bearer = kAdminSecret};
    // The header is added only where a row sets it, so nullopt means no Content-Type at all, which
    // is different from an empty one.
    if (c.content_type) req.headers.emplace_back("Content-Type", *c.content_type);
    Response resp = f.Do(req);
    EXPECT_EQ(resp.status, c.status);
    // Envelope codes for these refusals are the status times 100, so 415 gives 41500.
    EXPECT_EQ(resp.Code(), c.status * 100);
    EXPECT_EQ(resp.Msg(), c.msg);
    EXPECT_FALSE(body.read);
    EXPECT_EQ(f.log.Events().size(), 1u);  // the access event alone
  }
}

// Apart from multipart and unparsable types, the content type is not restricted, and it need not
// agree with the extension in the path. The size limit is inclusive: 1000 bytes pass, 1001 do not.
TEST(AssetEndpointsTest, AcceptedBodies) {
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    size_t size;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"no content type", std::nullopt, 10, false, 201},
      {"empty content type", "", 10, false, 201},
      {"octet stream", "application/octet-stream", 10, false, 201},
      {"any other type", "image/png", 10, false, 201},
      {"exactly the limit", std::nullopt, 1000, false, 201},
      {"chunked at the limit", std::nullopt, 1000, true, 201},
      // No declared length: the read itself fails past the limit.
      {"chunked past the limit", std::nullopt, 1001, true, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.options.AssetBytes = 1000;
    // With chunked set, no length is declared, so the check made before reading has nothing to
    // compare and the limit has to be enforced during the read.
    TestRequest req{.method = "PUT",
                    .path = kPath,
                    .body = std::string(c.size, 'x'),
                    .chunked = c.chunked,
                    .bearer = kDeploySecret};
    if (c.content_type) req.headers.emplace_back("Content-Type", *c.content_type);
    Response resp = f.Do(req);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(resp.Msg(), "asset exceeds configured size limit");
      // Here the operation had already started, so besides the access event there is a failure
      // event. A length declared too large is refused earlier and leaves the access event alone.
      auto failed = f.log.Events("asset operation failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].at("reason"), "limit");
    }
  }
}

// Each store error must map to a status, an envelope code, a fixed message and a logged reason.
// PUT and HEAD share the mapping, and errors not in the table end as a plain 500.
TEST(AssetEndpointsTest, ErrorTable) {
  struct Case {
    std::string name;
    Error err;
    int status;
    int code;
    std::string msg;
    std::string reason;
  };
  // Adds a layer of text around the error, so the mapping has to find the cause inside the chain;
  // comparing the outermost error would turn these rows into 500s.
  auto wrap = [](const Error& e) { return Errorf("store asset: {}", e); };
  const Case cases[] = {
      {"body limit", Errorf("read asset upload: {}", ErrBodyTooLarge), 413, 41300,
       "asset exceeds configured size limit", "limit"},
      {"store limit", wrap(asset::ErrAssetTooLarge), 413, 41300, "asset exceeds configured size limit", "limit"},
      {"invalid key", wrap(asset::ErrInvalidAssetKey), 400, 40000, "invalid asset key", "invalid_key"},
      {"hash mismatch", wrap(asset::ErrAssetHashMismatch), 422, 42200, "asset hash does not match the request path",
       "hash_mismatch"},
      {"conflict", wrap(asset::ErrAssetConflict), 409, 40900, "asset conflicts with existing content", "conflict"},
      {"not found", wrap(asset::ErrAssetNotFound), 404, 40400, "asset not found", "not_found"},
      {"anything else", Error("rename /srv/assets/.aa.upload-1: read-only file system"), 500, 50000,
       "asset operation failed", "internal"},
  };
  for (const char* method : {"PUT", "HEAD"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.name);
      Fixture f;
      // Both hooks return the same error, so the loop over methods needs no setup of its own.
      f.assets->put = [&](std::string_view, Result<std::string>) -> Result<asset::PutResult> { return Fail(c.err); };
      f.assets->head = [&](std::string_view) -> Result<asset::HeadResult> { return Fail(c.err); };
      Response resp = f.Do({.method = method, .path = kPath, .body = "x", .bearer = kDeploySecret});
      EXPECT_EQ(resp.status, c.status);
      // HEAD carries no body, but the headers of the error answer stay, including the request ID a
      // client needs to refer to the failure.
      if (std::string(method) == "HEAD") {
        EXPECT_EQ(resp.body, "");
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_FALSE(resp.headers.Get("X-Request-ID").empty());
      } else {
        EXPECT_EQ(resp.Code(), c.code);
        EXPECT_EQ(resp.Msg(), c.msg);
      }
      // The last row's text names a server path. Neither that nor the other error texts may be
      // logged by default; the reason word takes their place.
      EXPECT_THAT(f.log.Text(), Not(HasSubstr(c.err.message())));
      auto failed = f.log.Events("asset operation failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].at("level"), "ERROR");
      EXPECT_THAT(AttrNames(failed[0]), ElementsAre("request_id", "phase", "reason", "asset_key", "token_id",
                                                    "token_name", "token_permission"));
      EXPECT_EQ(S(failed[0].at("phase")), std::string(method) == "PUT" ? "put" : "head");
      EXPECT_EQ(S(failed[0].at("reason")), c.reason);
      // The log names the stored key with its shard, not the name from the request path.
      EXPECT_EQ(S(failed[0].at("asset_key")), kKey);
      auto completed = f.log.Events("request completed");
      ASSERT_EQ(completed.size(), 1u);
      // The code is logged even for HEAD, where the client could not see it in a body.
      EXPECT_EQ(I(completed[0].at("code")), c.code);
    }
  }
}

// The fake repairs successfully unless its hook is replaced, so the first half tests the handler's
// answer and events, and the second half an answer the handler must reject.
TEST(AssetEndpointsTest, RepairOverFakes) {
  Fixture f;
  Response ok = f.Do({.method = "PUT", .path = kPath + "/repair", .body = "bytes", .bearer = kAdminSecret});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"code\":0,\"msg\":\"\",\"data\":{\"key\":\"" + kKey + "\",\"repaired\":true}}\n");
  auto events = f.log.Events("asset operation");
  // One repair writes two events under the same message. The first carries "created" and the
  // second "repaired", so code that reads this log must tell them apart by attribute.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(AttrNames(events[0]), ElementsAre("request_id", "phase", "result", "asset_key", "created", "token_id",
                                                "token_name", "token_permission"));
  EXPECT_EQ(events[0].at("phase"), "repair");
  EXPECT_THAT(AttrNames(events[1]), ElementsAre("request_id", "phase", "result", "asset_key", "repaired", "token_id",
                                                "token_name", "token_permission"));
  EXPECT_EQ(events[1].at("repaired"), true);

  // A service that answers for another key is not believed.
  f.maintenance->repair = [](std::string_view, Result<std::string>) -> Result<asset::RepairResult> {
    // The key is well formed and the result says repaired, so the mismatch with the requested key
    // is the sole reason to refuse it.
    return asset::RepairResult{"bb/" + std::string(64, 'b') + ".png", 1, "image/png", true};
  };
  Response wrong = f.Do({.method = "PUT", .path = kPath + "/repair", .body = "bytes", .bearer = kAdminSecret});
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.Msg(), "asset repair failed");
  auto failed = f.log.Events("asset operation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("reason"), "invalid_response");
  // The event names the key that was asked for, not the one the service returned.
  EXPECT_EQ(S(failed[0].at("asset_key")), kKey);
}

// A missing service is noticed late: malformed paths, bad keys and lacking permission are answered
// first, so those answers do not depend on how the server was assembled.
TEST(AssetEndpointsTest, AbsentServices) {
  struct Case {
    std::string name, method, path, bearer;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {"upload", "PUT", kPath, kDeploySecret, 500, "asset service unavailable"},
      {"check", "HEAD", kPath, kDeploySecret, 500, ""},
      {"path is checked first", "PUT", "/api/v1/assets/nodot", kDeploySecret, 400, "invalid asset path"},
      {"key is checked first", "PUT", "/api/v1/assets/abc.png", kDeploySecret, 400, "invalid asset key"},
      {"repair", "PUT", kPath + "/repair", kAdminSecret, 500, "asset maintenance service unavailable"},
      {"admin is checked first", "PUT", kPath + "/repair", kDeploySecret, 403, "admin permission required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.no_assets = true;
    f.no_maintenance = true;
    Response resp = f.Do({.method = c.method, .path = c.path, .body = "x", .bearer = c.bearer});
    EXPECT_EQ(resp.status, c.status);
    // The HEAD row has no message to compare, so its status is the whole check.
    if (c.method != "HEAD") {
      EXPECT_EQ(resp.Msg(), c.msg);
    }
  }
}

// The endpoints over the real store and maintenance service, through the
// adapters the service assembly uses.
class RealAssetStoreTest : public ::testing::Test {
 protected:
  // Builds from the inside out, because each layer is handed the one before it: store, repairer,
  // maintenance service, handler. The service and its adapter take raw pointers, so this fixture
  // has to own those objects.
  void SetUp() override {
    auto store = asset::NewStore(tmp_.path(), 1000);
    // ASSERT returns from SetUp at once, which keeps the lines below from dereferencing a failed
    // result.
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    repairer_ = std::make_unique<maintenance::StoreRepairer>(store_);
    maintenance_ = std::make_unique<maintenance::Service>(&lock_, repairer_.get(), nullptr);
    handler_ = NewHandlerWithMaintenance(log_.logger(), nullptr, std::make_shared<FakeTokens>(),
                                         std::make_shared<AssetStoreAdapter>(store_),
                                         std::make_shared<MaintenanceAdapter>(maintenance_.get()));
  }

  // Uses the deploy token by default, so repair calls must pass kAdminSecret themselves.
  Response Do(const std::string& method, const std::string& path, const std::string& body,
              const std::string& bearer = kDeploySecret) {
    return Serve(*handler_, {.method = method, .path = path, .body = body, .bearer = bearer});
  }

  // Members are destroyed in reverse order, so the declaration order matters: the handler goes
  // first, then the service, the repairer and the lock they point to, and the directory last.
  // Moving handler_ up would leave it with dangling pointers during teardown.
  vira::testing::TempDir tmp_;
  asset::Store store_;
  OperationLock lock_;
  std::unique_ptr<maintenance::StoreRepairer> repairer_;
  std::unique_ptr<maintenance::Service> maintenance_;
  LogCapture log_;
  std::shared_ptr<Handler> handler_;
};

// One asset goes through its life in order: absent, created, uploaded again, inspected, damaged,
// repaired. Each step relies on the state the previous one left on disk.
TEST_F(RealAssetStoreTest, UploadCheckAndRepair) {
  const std::string content = "a tiny png";
  const std::string hash = Sha256Hex(content);
  const std::string key = hash.substr(0, 2) + "/" + hash + ".png";
  // The capital extension is deliberate: the file must still be found under the lower-case key
  // above.
  const std::string path = "/api/v1/assets/" + hash + ".PNG";
  // SetUp gives 1000 to the store alone, so the handler must have taken its limit from the store
  // through the adapter.
  EXPECT_EQ(handler_->options().AssetBytes, 1000);

  Response missing = Do("HEAD", path, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "application/json; charset=utf-8");

  Response first = Do("PUT", path, content);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "{\"code\":0,\"msg\":\"\",\"data\":{\"created\":true,\"key\":\"" + key + "\"}}\n");
  // Uploading the same content twice is no error. The status drops from 201 to 200 and "created"
  // turns false, so a client can safely repeat an upload.
  Response again = Do("PUT", path, content);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Data().at("created"), false);

  Response head = Do("HEAD", path, "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Cache-Control"), "no-store");
  // A successful HEAD describes the stored file, so the length is the 10 bytes of the content
  // although no body follows.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head.headers.Get("Content-Type"), "image/png");

  // The hash is well formed but belongs to other content, so the refusal comes from hashing the
  // body and not from the key check.
  Response mismatch = Do("PUT", "/api/v1/assets/" + std::string(64, 'b') + ".png", content);
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(mismatch.Code(), 42200);

  // No length is declared, so the limit is enforced while the real store receives the data.
  Response too_large =
      Serve(*handler_,
            {.method = "PUT", .path = path, .body = std::string(1001, 'x'), .chunked = true, .bearer = kDeploySecret});
  EXPECT_EQ(too_large.status, 413);

  // Damage the stored file, then repair it.
  vira::testing::WriteFileText(tmp_ / key, "garbage!!!");
  // The damage, "garbage!!!", has 10 bytes just like the content, so sizes agree and the repair
  // must look at the bytes to notice it.
  Response repaired = Do("PUT", path + "/repair", content, kAdminSecret);
  EXPECT_EQ(repaired.status, 200);
  EXPECT_EQ(repaired.Data().at("repaired"), true);
  EXPECT_EQ(vira::testing::ReadFileText(tmp_ / key), content);
  // The file is sound by now, so a second repair succeeds but reports that it changed nothing.
  EXPECT_EQ(Do("PUT", path + "/repair", content, kAdminSecret).Data().at("repaired"), false);

  // Repair does not create an asset: a key with no file gives 404. The body "x" does not match
  // this hash either, but the absence is what gets reported.
  Response repair_missing = Do("PUT", "/api/v1/assets/" + std::string(64, 'c') + ".png/repair", "x", kAdminSecret);
  EXPECT_EQ(repair_missing.status, 404);
  EXPECT_EQ(repair_missing.Msg(), "asset not found");
}

}  // namespace
}  // namespace vira::api::testing

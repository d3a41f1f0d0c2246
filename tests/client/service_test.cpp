// The client's side of the API against a server that answers as told: URLs,
// envelopes, failures in the service's words, keep-alive and the streamed
// multipart publish.
#include "client/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "client/url.h"
#include "http/test_util.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

using vira::testing::TempDir;

TEST(ParseURLTest, Table) {
  const struct {
    const char* text;
    // The table has two kinds of row: an accepted URL fills host, port and path and leaves the
    // error null, a refused one does the opposite.
    const char* host;  // null: refused with `error`
    const char* port;
    const char* path;
    const char* error;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1", "8080", "", nullptr},
      {"http://vira.example/base/", "vira.example", "80", "/base", nullptr},
      {"http://[::1]:9/", "::1", "9", "", nullptr},
      {"https://vira.example", "vira.example", "443", "", nullptr},
      {"https://vira.example:8443/api", "vira.example", "8443", "/api", nullptr},
      {"ftp://x", nullptr, nullptr, nullptr, "invalid service URL \"ftp://x\": must start with http:// or https://"},
      {"http://:80", nullptr, nullptr, nullptr, "invalid service URL \"http://:80\": host is missing"},
      {"http://h:0", nullptr, nullptr, nullptr,
       "invalid service URL \"http://h:0\": port must be a number from 1 to 65535"},
      {"http://h:65536", nullptr, nullptr, nullptr,
       "invalid service URL \"http://h:65536\": port must be a number from 1 to 65535"},
      {"http://u:p@h", nullptr, nullptr, nullptr, "invalid service URL \"http://u:p@h\": must not hold credentials"},
      {"http://h/?q", nullptr, nullptr, nullptr,
       "invalid service URL \"http://h/?q\": must not hold a query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    // A refused row has null in its host, port and path, so it must leave the loop here, before
    // the comparisons below read them.
    if (!c.host) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Port, c.port);
    // The trailing slash is dropped, "/base/" giving "/base", and a bare "/" becomes empty. API
    // paths start with a slash of their own, so keeping it would double the slash when the two are
    // joined.
    EXPECT_EQ(url->Path, c.path);
    // TLS has no column in the table; the expected value follows from the scheme of the text. The
    // same scheme decides the default port, 80 or 443.
    EXPECT_EQ(url->TLS, std::string_view(c.text).starts_with("https:"));
  }
}

TEST(IsLoopbackHostTest, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},     {"127.0.0.1", true},    {"127.1.2.3", true},  {"::1", true},
      {"127.0.0", false},      {"127.0.0.256", false}, {"128.0.0.1", false}, {"127.0.0.1.example", false},
      {"vira.example", false}, {"0.0.0.0", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
}

// One request as the server saw it.
struct Seen {
  // The remote address is what tells connections apart in FakeService::connections(): requests
  // sent over one connection share it.
  std::string method, target, authorization, content_type, body, remote;
  std::optional<uint64_t> content_length;
};

// A server that records every request and answers with the next of its
// canned answers (status, body, close the connection after it).
class FakeService {
 public:
  struct Answer {
    int status;
    std::string body;
    bool close = false;
  };
  explicit FakeService(std::vector<Answer> answers)
      : answers_(std::move(answers)), server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {}

  // The "/base" path makes every recorded target show whether the client kept the path of the URL
  // it was given.
  URL url() const {
    auto url = ParseURL("http://" + server_.addr() + "/base");
    EXPECT_TRUE(url);
    return *url;
  }
  // Returns a copy made under the lock, so a test can go through it while the server may still be
  // adding requests.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts distinct remote addresses, so a connection that never carried a request is not seen. It
  // must not hold mu_ itself: seen() takes it, and a std::mutex cannot be locked twice by one
  // thread.
  size_t connections() const {
    std::set<std::string> remotes;
    for (const Seen& s : seen()) remotes.insert(s.remote);
    return remotes.size();
  }

 private:
  // Reads the whole body, records the request, then answers. Recording comes before the answer, so
  // once a client call has its answer, seen() already holds that request.
  void serve(http::ResponseWriter& w, http::Request& r) {
    Seen s{r.method, r.target,      r.Header("Authorization"), r.Header("Content-Type"),
           "",       r.remote_addr, r.content_length};
    char buf[4096];
    // Stops at the end of the body and also on a failed read. A broken upload is therefore still
    // recorded, with the bytes that did arrive.
    for (;;) {
      auto n = r.Body().Read(buf);
      if (!n || *n == 0) break;
      s.body.append(buf, *n);
    }
    // Stays in place when the canned answers have run out, so a request the test did not plan for
    // gets a 500.
    Answer a{500, ""};
    {
      // One lock covers both the recording and the choice of answer, which keeps seen_[i] paired
      // with answers_[i]. It is released before the response is written.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
      if (next_ < answers_.size()) a = answers_[next_++];
    }
    w.Header().Set("Content-Type", "application/json");
    if (a.close) w.Header().Set("Connection", "close");
    // As the store answers a check: the stored size, no body.
    if (r.method == "HEAD" && a.status == 200) w.Header().Set("Content-Length", "9");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::vector<Answer> answers_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  size_t next_ = 0;
  // Declared last on purpose: the handler uses the members above, so they must exist before the
  // server starts and outlive it. Members are destroyed in reverse order, which ends the server
  // first.
  http::testing::TestServer server_;
};

const std::string kHash = std::string(64, 'a');

TEST(ServiceTest, AssetChecksKeepOneConnectionUntilTheServiceClosesIt) {
  // One answer for each request below, in order: a stored asset, a missing one, a check whose
  // answer closes the connection, and the upload.
  FakeService fake({{200, ""}, {404, ""}, {200, "", true}, {201, R"({"code":0,"msg":"","data":{}})"}});
  Service service(fake.url(), "vir_secret");
  const Context ctx = Context::Background();
  auto stored = service.StoredSize(ctx, kHash, "png");
  ASSERT_TRUE(stored) << stored.error().message();
  // The 9 is the Content-Length that serve() sets on a HEAD answered 200. The -1 makes an absent
  // size fail here rather than be dereferenced.
  EXPECT_EQ(stored->value_or(-1), 9);
  auto missing = service.StoredSize(ctx, kHash, "pdf");
  ASSERT_TRUE(missing) << missing.error().message();
  // A 404 is a successful answer that holds no size, not an error. Callers have to tell the two
  // levels apart.
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(fake.connections(), 1u);

  ASSERT_TRUE(service.StoredSize(ctx, kHash, "png"));  // answered with Connection: close
  TempDir dir;
  ASSERT_TRUE(vira::testing::WriteFileText(dir / "logo.png", "png bytes"));
  // The last argument is the size of the file, and "png bytes" is 9 bytes long.
  auto put = service.PutAsset(ctx, kHash, "png", dir / "logo.png", 9);
  ASSERT_TRUE(put) << put.error().message();
  // The first three requests shared one connection, and the PUT had to open the second.
  EXPECT_EQ(fake.connections(), 2u);

  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].target, "/base/api/v1/assets/" + kHash + ".png");
  EXPECT_EQ(seen[0].authorization, "Bearer vir_secret");
  EXPECT_EQ(seen[3].method, "PUT");
  EXPECT_EQ(seen[3].content_type, "application/octet-stream");
  EXPECT_EQ(seen[3].body, "png bytes");
}

TEST(ServiceTest, AssetCheckRidesTheOpenConnectionAndBelievesOnlyWhatItAsked) {
  // An asset key is the first two characters of the hash, a slash, the whole hash and the
  // extension.
  const std::string k1 = "11/" + std::string(64, '1') + ".png", k2 = "22/" + std::string(64, '2') + ".pdf";
  const std::vector<AssetSize> asked = {{k1, 10}, {k2, 20}};
  // The first answer serves the listing, which is there only to leave a connection open. The
  // second reports k2 as damaged and k1 as missing, the reverse of the order asked.
  FakeService fake({{200, R"({"code":0,"msg":"","data":{"currentReleaseId":null,"releases":[]}})"},
                    {200, R"({"code":0,"msg":"","data":{"damaged":[{"key":")" + k2 +
                              R"(","reason":"size_mismatch","size":3}],"missing":[")" + k1 + R"("]}})"}});
  Service service(fake.url(), "t");
  ASSERT_TRUE(service.ListReleases(Context::Background()));
  auto checked = service.CheckAssets(Context::Background(), asked, {});
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->Missing, std::vector<std::string>{k1});
  ASSERT_EQ(checked->Damaged.size(), 1u);
  EXPECT_EQ(checked->Damaged[0].Key, k2);
  EXPECT_EQ(checked->Damaged[0].Reason, "size_mismatch");
  // This is the size the service reported, 3, not the 20 that was asked about.
  EXPECT_EQ(checked->Damaged[0].StoredSize, 3);
  // It changes nothing, so unlike the other POSTs it needs no fresh connection.
  EXPECT_EQ(fake.connections(), 1u);
  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/base/api/v1/assets/check");
  EXPECT_EQ(seen[1].content_type, "application/json");
  // Compared as text, so the order of the fields and the absence of spaces count. The byte limits
  // of AssetChecksSplitAtEitherLimit rest on this exact form.
  EXPECT_EQ(seen[1].body, R"({"assets":[{"key":")" + k1 + R"(","size":10},{"key":")" + k2 + R"(","size":20}]})");

  // No request for nothing to ask.
  auto none = service.CheckAssets(Context::Background(), {}, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(fake.seen().size(), 2u);

  // Each data object is wrapped below in a successful envelope, status 200 and code 0, so only its
  // content can be the ground for refusal. An asset named in both lists counts as named twice,
  // just as one repeated in a single list would not be new. The last row shows that a key quoted
  // in an error is escaped first.
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } invalid[] = {
      {"an asset not asked for", R"({"damaged":[],"missing":["33/)" + std::string(64, '3') + R"(.png"]})",
       "check assets: invalid answer: 33/" + std::string(64, '3') + ".png was not asked for"},
      {"an asset twice", R"({"damaged":[{"key":")" + k1 + R"(","reason":"not_regular"}],"missing":[")" + k1 + R"("]})",
       "check assets: invalid answer: " + k1 + " named twice"},
      {"a key that is no text", R"({"damaged":[],"missing":[1]})",
       "check assets: invalid answer: an asset key is no text"},
      {"a damaged asset without a key", R"({"damaged":[{"reason":"x"}],"missing":[]})",
       "check assets: invalid answer: an asset key is no text"},
      {"a damaged asset that is no object", R"({"damaged":["x"],"missing":[]})",
       "check assets: invalid answer: a damaged asset is no object"},
      {"no missing list", R"({"damaged":[]})", "check assets: invalid answer: no missing and damaged lists"},
      {"control characters", R"({"damaged":[],"missing":["\u001b[2J"]})",
       "check assets: invalid answer: \\x1b[2J was not asked for"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    // Every row gets its own server and client, so no connection or unused answer carries over
    // from the row before.
    FakeService bad({{200, R"({"code":0,"msg":"","data":)" + c.data + "}"}});
    Service s(bad.url(), "t");
    auto answer = s.CheckAssets(Context::Background(), asked, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
  }
}

TEST(ServiceTest, AssetChecksSplitAtEitherLimit) {
  std::vector<AssetSize> asked;
  // The five keys differ only in their digit and are all 71 bytes long, so every entry takes the
  // same space and the byte limits can be worked out from the first.
  for (char c : std::string("12345")) asked.push_back({fmt::format("{}{}/{}.png", c, c, std::string(64, c)), 7});
  // The doubled braces are how fmt writes a literal brace. With a 71-byte key the entry comes to
  // 90 bytes.
  const std::string entry = fmt::format(R"({{"key":"{}","size":7}})", asked[0].Key);
  const std::string empty = R"({"code":0,"msg":"","data":{"damaged":[],"missing":[]}})";
  const struct {
    const char* name;
    // The first number limits the assets in a request, the second the bytes of its body; 0 means
    // no limit. The frame {"assets":[]} takes 13 bytes and the comma between two entries one more,
    // so two assets need 14 + 2 * 90 = 194 bytes. At 194 they go together, at 193 each goes alone.
    // In the last row three assets would be allowed but need 285 bytes, so the byte limit decides.
    AssetCheckLimits limits;
    std::vector<size_t> sizes;  // assets per request
  } cases[] = {
      {"no limits", {}, {5}},
      {"two assets", {2, 0}, {2, 2, 1}},
      {"exactly the bytes of two", {0, static_cast<int64_t>(14 + 2 * entry.size())}, {2, 2, 1}},
      {"a byte short of two", {0, static_cast<int64_t>(13 + 2 * entry.size())}, {1, 1, 1, 1, 1}},
      {"the lower of both", {3, static_cast<int64_t>(14 + 2 * entry.size())}, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five answers are enough for the worst split, one asset to a request. A case that sends fewer
    // leaves the rest unused.
    FakeService fake(std::vector<FakeService::Answer>(5, {200, empty}));
    Service service(fake.url(), "t");
    auto checked = service.CheckAssets(Context::Background(), asked, c.limits);
    ASSERT_TRUE(checked) << checked.error().message();
    std::vector<size_t> sizes;
    std::string keys;
    for (const Seen& s : fake.seen()) {
      boost::json::value body = boost::json::parse(s.body);
      sizes.push_back(body.at("assets").as_array().size());
      // With no byte limit the field is 0, and every body would fail the comparison.
      if (c.limits.Bytes > 0) {
        EXPECT_LE(static_cast<int64_t>(s.body.size()), c.limits.Bytes);
      }
      for (const boost::json::value& a : body.at("assets").as_array())
        keys += std::string(a.at("key").as_string()).substr(0, 1);
    }
    // The sizes show where the list was split; the first digits of the keys, joined over all
    // requests, show that each asset was asked about once and in the order given.
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(keys, "12345");
  }
}

TEST(SiteAddressTest, OriginAndPreviewLink) {
  // An origin is scheme, host and port only: the path goes, a port that is the scheme's default
  // goes, and an IPv6 host gets back the brackets that ParseURL took off.
  const std::pair<const char*, const char*> origins[] = {
      {"https://vira.example", "https://vira.example"},
      {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080"},
      {"https://vira.example:443/", "https://vira.example"},
      {"http://[::1]:9/", "http://[::1]:9"},
  };
  for (const auto& [text, origin] : origins) EXPECT_EQ(SiteOrigin(*ParseURL(text)), origin) << text;
  // The site's own trailing slash is used as it is and not doubled.
  EXPECT_EQ(PreviewURL("https://blog.example/", "20260112T100213Z-3fa9c1"),
            "https://blog.example/?vira-preview=20260112T100213Z-3fa9c1");
}

// What the service says of itself, and nothing from a service that predates
// the question; a preview goes to its own path.
TEST(ServiceTest, InfoAndPreviewPublish) {
  FakeService fake({{200, R"({"code":0,"msg":"","data":{"features":["preview"],)"
                          R"("limits":{"fileBytes":134217728},"version":"0.9.0"}})"},
                    {404, R"({"code":40400,"msg":"resource not found","data":{"requestId":"r"}})"},
                    {201, R"({"code":0,"msg":"","data":{"release":{"id":"x","isCurrent":false,"preview":true}}})"}});
  Service service(fake.url(), "t");
  auto info = service.Info(Context::Background());
  // Two levels are checked: the outer one fails when the request failed, the inner one is empty
  // when the service does not know the question.
  ASSERT_TRUE(info && *info) << (info ? "absent" : info.error().message());
  EXPECT_TRUE((*info)->Supports("preview"));
  EXPECT_FALSE((*info)->Supports("batch"));
  EXPECT_EQ((*info)->Limits.at("fileBytes"), 134217728);
  EXPECT_EQ((*info)->Version, "0.9.0");
  // The second call sends a request of its own, which takes the 404. An unknown path is read as
  // "no information" and not as a failure.
  auto older = service.Info(Context::Background());
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_FALSE(older->has_value());

  TempDir dir;
  ASSERT_TRUE(vira::testing::WriteFileText(dir / "site.tar.gz", "gz"));
  // The 2 is the size of the archive "gz", and the final true asks for a preview. That flag
  // changes the path of the request, as the last check shows.
  auto published = service.Publish(Context::Background(), "{}", "{}", dir / "site.tar.gz", 2, {}, true);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_TRUE(published->Preview);
  EXPECT_FALSE(published->IsCurrent);
  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/base/api/v1/service");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].target, "/base/api/v1/releases/preview");
}

TEST(ServiceTest, FailuresReadInTheServicesWords) {
  // The count says 3 but only two assets are listed, so the message has to end in "and 1 more".
  const std::string conflict =
      R"({"code":40901,"msg":"release references missing or invalid assets","data":{"requestId":"req_2",)"
      R"("details":{"invalidAssetCount":3,"invalidAssets":[{"key":"aa/x.png","reason":"missing"},)"
      R"({"key":"bb/y.pdf","reason":"size_mismatch"}]}}})";
  // A hostile service: terminal commands in every text it sends.
  const std::string escapes =
      R"({"code":40901,"msg":"msg\u001b[31m RED\u001b]2;t\u0007","data":{"requestId":"\u001b]0;PWNED\u0007\u009b2J",)"
      R"("details":{"invalidAssetCount":1,"invalidAssets":[{"key":"aa/\r\u001b[2Kx.png","reason":"\u001b[1m"}]}}})";
  // Thousands of invalid keys: the first 20 named, the rest counted.
  std::string many = R"({"code":40901,"msg":"m","data":{"requestId":"r","details":{"invalidAssetCount":5000,)"
                     R"("invalidAssets":[)";
  // The expected message is built in the same loop as the answer. The service claims 5000 invalid
  // assets and lists 3000, of which 20 are named; the remainder is 5000 - 20 = 4980, so it comes
  // from the claimed count and not from the length of the list.
  std::string many_error = "service answered 409: m (code 40901, request r); invalid assets:";
  for (int i = 0; i < 3000; ++i) {
    many += fmt::format(R"({}{{"key":"k{}","reason":"missing"}})", i == 0 ? "" : ",", i);
    if (i < 20) many_error += fmt::format("{} k{} (missing)", i == 0 ? "" : ",", i);
  }
  many += "]}}}";
  many_error += " and 4980 more";
  const struct {
    const char* name;
    FakeService::Answer answer;
    std::string error;
    // A status of 0 marks the rows where the service reported success but its answer could not be
    // used. Those errors carry no ServiceError.
    int status;
    int64_t code;
  } cases[] = {
      {"control characters",
       {409, escapes},
       "service answered 409: msg\\x1b[31m RED\\x1b]2;t\\a (code 40901, request \\x1b]0;PWNED\\a\\u009b2J); invalid "
       "assets: aa/\\r\\x1b[2Kx.png (\\x1b[1m)",
       409,
       40901},
      {"thousands of invalid assets", {409, many}, many_error, 409, 40901},
      {"invalid assets",
       {409, conflict},
       "service answered 409: release references missing or invalid assets (code 40901, request req_2); invalid "
       "assets: aa/x.png (missing), bb/y.pdf (size_mismatch) and 1 more",
       409,
       40901},
      {"unauthorized",
       {401, R"({"code":40100,"msg":"missing or invalid bearer token","data":{"requestId":"req_1"}})"},
       "service answered 401: missing or invalid bearer token (code 40100, request req_1)",
       401,
       40100},
      {"no envelope", {502, "<html>bad gateway</html>"}, "service answered 502", 502, 0},
      {"success without data", {201, R"({"code":0,"msg":""})"}, "publish: invalid answer: no data object", 0, 0},
      {"not JSON", {201, "created"}, "publish: invalid answer: not a JSON object", 0, 0},
  };
  TempDir dir;
  ASSERT_TRUE(vira::testing::WriteFileText(dir / "site.tar.gz", "gz"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.answer});
    Service service(fake.url(), "t");
    auto published = service.Publish(Context::Background(), "{}", "{}", dir / "site.tar.gz", 2);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), c.error);
    // The status and code must be reachable through the error's type, so that callers need not
    // parse the message.
    const ServiceError* e = As<ServiceError>(published.error());
    if (c.status == 0) {
      // An unusable answer must not pass for a failure the service reported.
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
  }
}

TEST(ServiceTest, PublishStreamsThreePartsInOrderOnAFreshConnection) {
  FakeService fake(
      {{200, R"({"code":0,"msg":"","data":{"currentReleaseId":null,"releases":[]}})"},
       {201, R"({"code":0,"msg":"","data":{"release":{"id":"20260101T000000Z-abcdef","isCurrent":true}}})"}});
  TempDir dir;
  // Filled with one repeated byte, so a block lost or sent twice shows as a wrong length in the
  // comparison of bodies.
  const std::string archive(70000, 'z');  // more than one block of the copy
  ASSERT_TRUE(vira::testing::WriteFileText(dir / "site.tar.gz", archive));
  Service service(fake.url(), "t");
  // Opens a connection and leaves it idle, so the publish has one it could wrongly reuse.
  ASSERT_TRUE(service.ListReleases(Context::Background()));
  auto published = service.Publish(Context::Background(), R"({"m":1})", R"({"a":2})", dir / "site.tar.gz",
                                   static_cast<int64_t>(archive.size()));
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->ID, "20260101T000000Z-abcdef");
  EXPECT_TRUE(published->IsCurrent);
  // The list's connection may have waited long; the publish is not risked on it.
  EXPECT_EQ(fake.connections(), 2u);

  std::vector<Seen> seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  const Seen& s = seen[1];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/base/api/v1/releases");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(s.content_type.starts_with(prefix)) << s.content_type;
  // The client picks the boundary, so the test takes it from the header and builds the expected
  // body around it.
  const std::string boundary = s.content_type.substr(prefix.size());
  // Builds one part as multipart/form-data wants it: the delimiter line, the two headers, an empty
  // line, the content, and the line break that belongs to the next delimiter.
  auto part = [&](const char* name, const char* file, const char* type, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
  };
  // The whole body is compared, which fixes the order metadata, manifest, archive. The closing
  // delimiter has two more dashes at its end.
  EXPECT_EQ(s.body, part("metadata", "metadata.json", "application/json", R"({"m":1})") +
                        part("manifest", "manifest.json", "application/json", R"({"a":2})") +
                        part("archive", "site.tar.gz", "application/gzip", archive) + "--" + boundary + "--\r\n");
  // The length was declared up front and covers the delimiters and part headers as well as the
  // three contents.
  EXPECT_EQ(s.content_length, s.body.size());
}

TEST(ServiceTest, ArchiveThatChangedSizeIsNotSentAsComplete) {
  FakeService fake({{201, "{}"}});
  TempDir dir;
  ASSERT_TRUE(vira::testing::WriteFileText(dir / "site.tar.gz", "short"));
  Service service(fake.url(), "t");
  // The caller says 10 bytes but the file holds 5. The error must name the file, although the
  // server has a 201 ready.
  auto published = service.Publish(Context::Background(), "{}", "{}", dir / "site.tar.gz", 10);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "read " + (dir / "site.tar.gz") + ": file changed size while sent");
}

// A service that takes connections (the kernel's backlog does) and never
// answers: only a timeout or a cancellation ends a request to it.
class SilentService {
 public:
  SilentService() { acceptor_.listen(); }
  URL url() const {
    // The acceptor is bound to port 0, which lets the system pick a free one; the real number is
    // known only by asking the socket.
    auto url = ParseURL("http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
    EXPECT_TRUE(url);
    return *url;
  }

 private:
  // Must stay above acceptor_, which is built on it and has to be destroyed before it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{
      io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
};

TEST(ServiceTest, SilentServiceEndsInTimeoutOrCancellation) {
  SilentService silent;
  {
    SCOPED_TRACE("answer timeout");
    ConnectionOptions options;
    // Only the wait for the answer is shortened. The message below says "read answer", so
    // connecting and sending had already succeeded.
    options.AnswerTimeout = std::chrono::milliseconds(200);
    Service service(silent.url(), "t", options);
    auto list = service.ListReleases(Context::Background());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "GET /api/v1/releases: read answer: The socket was closed due to a timeout");
  }
  {
    SCOPED_TRACE("cancelled");
    ContextSource source(Context::Background());
    // Made without the short timeout of the case above, so the cancellation after 200 ms is what
    // should end this request.
    Service service(silent.url(), "t");
    // ListReleases blocks the thread that calls it, so the cancellation has to come from another
    // one.
    std::thread cancel([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      source.Cancel();
    });
    auto list = service.ListReleases(source.context());
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that was not joined ends the whole process.
    cancel.join();
    ASSERT_FALSE(list);
    // Asks for the kind of error rather than its text, so callers can tell a cancelled request
    // from a failed one.
    EXPECT_TRUE(Is(list.error(), ErrCanceled)) << list.error().message();
  }
}

}  // namespace
}  // namespace vira::client

// Clients that misbehave, spoken to the real service byte by byte: repeated
// credentials, bodies over the limits, chunked bodies, uploads cut off in
// the middle and header lines that never end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_util.h"
#include "release_files.h"
#include "vira_server.h"

namespace vira::e2e {
namespace {

namespace json = boost::json;
using http::testing::RawConn;
using http::testing::RawResponse;

constexpr std::string_view kBoundary = "vira-e2e-boundary";

std::string Part(const std::string& name, const std::string& type, const std::string& content) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" +
         name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
}

// A release upload body whose metadata announces `archive`; when `whole` is
// false the body stops in the middle of the archive part.
std::string ReleaseBody(const std::string& archive, bool whole = true) {
  const std::string manifest = ManifestJSON({});
  std::string body = Part("metadata", "application/json", MetadataJSON(manifest, archive)) +
                     Part("manifest", "application/json", manifest);
  const std::string archive_part = Part("archive", "application/gzip", archive);
  if (!whole) return body + archive_part.substr(0, archive_part.size() / 2);
  return body + archive_part + "--" + std::string(kBoundary) + "--\r\n";
}

std::string Chunked(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    std::string piece = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string Head(const std::string& request_line, const std::string& secret, const std::string& fields) {
  return request_line + " HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + secret + "\r\n" + fields + "\r\n";
}

std::string PublishHead(const std::string& secret, const std::string& length_field) {
  return Head("POST /api/v1/releases", secret,
              "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n" + length_field);
}

json::object EnvelopeOf(const RawResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_TRUE(!ec && v.is_object()) << r.body;
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

// Every name in the data directory, at any depth, that begins with "."
// (the temporary files and directories of uploads).
std::vector<std::string> TemporaryNames(const std::string& data_dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir))
    if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().string());
  return found;
}

TEST(ServeRawE2E, RequestsRefusedOrTakenAsSent) {
  ViraServer s;
  const std::string admin = s.admin_secret();
  const Asset chunked_asset{std::string(3000, 'c')};
  const Asset oversized{std::string(4097, 'o')};
  const std::string big_release = ReleaseBody(std::string(70000, 'z'));
  const std::string big_gc = "{" + std::string(5000, ' ') + "\"dryRun\":true}";

  struct Case {
    std::string name;
    std::string request;
    int status;
    int64_t code;
    std::string msg;
  };
  const Case cases[] = {
      {"two Authorization fields",
       "GET /api/v1/releases HTTP/1.1\r\nHost: e2e\r\nAuthorization: Bearer " + admin + "\r\nAuthorization: Bearer " +
           admin + "\r\n\r\n",
       401, 40100, "authentication required"},
      {"chunked asset body within fileBytes",
       Head("PUT /api/v1/assets/" + chunked_asset.FileName(), admin, "Transfer-Encoding: chunked\r\n") +
           Chunked(chunked_asset.content, 1000),
       201, 0, ""},
      {"chunked asset body one byte over fileBytes",
       Head("PUT /api/v1/assets/" + oversized.FileName(), admin, "Transfer-Encoding: chunked\r\n") +
           Chunked(oversized.content, 1000),
       413, 41300, "asset exceeds configured size limit"},
      // The client waits for "100 Continue" before it sends the body: the
      // refusal must come first, without the body.
      {"asset length over fileBytes declared",
       Head("PUT /api/v1/assets/" + oversized.FileName(), admin, "Content-Length: 4097\r\nExpect: 100-continue\r\n"),
       413, 41300, "asset exceeds configured size limit"},
      {"release length over requestBytes declared",
       PublishHead(admin, "Content-Length: 65537\r\nExpect: 100-continue\r\n"), 413, 41300,
       "release upload exceeds configured limits"},
      {"chunked release body over requestBytes",
       PublishHead(admin, "Transfer-Encoding: chunked\r\n") + Chunked(big_release, 8192), 413, 41300,
       "release upload exceeds configured limits"},
      {"garbage-collection body over 4096 bytes",
       Head("POST /api/v1/maintenance/gc", admin, "Content-Length: " + std::to_string(big_gc.size()) + "\r\n") + big_gc,
       413, 41300, "garbage collection request is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.address());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    json::object envelope = EnvelopeOf(*r);
    EXPECT_EQ(envelope["code"], c.code);
    EXPECT_EQ(envelope["msg"], c.msg.c_str());
    if (c.status == 401) {
      EXPECT_EQ(r->Header("WWW-Authenticate"), "Bearer");
    }
  }

  // The chunked upload was stored whole; nothing was left of the others.
  EXPECT_EQ(testing::ReadFileText(s.data_dir() + "/assets/" + chunked_asset.Key()), chunked_asset.content);
  EXPECT_FALSE(std::filesystem::exists(s.data_dir() + "/assets/" + oversized.Key()));
  EXPECT_EQ(TemporaryNames(s.data_dir()), std::vector<std::string>{});
  EXPECT_EQ(s.Stop(), 0);
}

TEST(ServeRawE2E, UploadsCutOffMidBodyLeaveNoTemporaryFiles) {
  ViraServer s;
  const Asset asset{std::string(3000, 'a')};
  {
    RawConn conn(s.address());
    ASSERT_TRUE(
        conn.Send(Head("PUT /api/v1/assets/" + asset.FileName(), s.deploy_secret(), "Content-Length: 3000\r\n") +
                  asset.content.substr(0, 1000)));
    ASSERT_TRUE(s.WaitForEvents("asset operation"));
  }
  {
    const std::string body = ReleaseBody(std::string(20000, 'z'), /*whole=*/false);
    RawConn conn(s.address());
    ASSERT_TRUE(conn.Send(PublishHead(s.deploy_secret(), "Content-Length: 40000\r\n") + body));
    ASSERT_TRUE(s.WaitForEvents("release operation"));
  }
  // The handlers see the end of their bodies and clean up before they answer.
  ASSERT_TRUE(s.WaitForEvents("asset operation failed"));
  ASSERT_TRUE(s.WaitForEvents("release operation failed"));
  ASSERT_TRUE(s.WaitForEvents("request completed", 2));
  EXPECT_EQ(TemporaryNames(s.data_dir()), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(s.data_dir() + "/assets/" + asset.Key()));
  EXPECT_EQ(testing::ListDir(s.data_dir() + "/releases"), std::set<std::string>{});
  EXPECT_EQ(s.Stop(), 0);
}

// A client that stops in the middle of a release body, its connection open,
// holds no lock meanwhile (a listing gets through at once) and its upload
// only until the body idle timeout: then it fails and its files go.
TEST(ServeRawE2E, StalledReleaseBodyIsCutOff) {
  ViraServer s(std::string(kSmallLimits) + "bodyIdleTimeoutSeconds: 1\n");
  const std::string body = ReleaseBody(std::string(20000, 'z'), /*whole=*/false);
  RawConn stalled(s.address());
  ASSERT_TRUE(stalled.Send(PublishHead(s.deploy_secret(), "Content-Length: 40000\r\n") + body));
  ASSERT_TRUE(s.WaitForEvents("release operation"));

  RawConn list(s.address());
  ASSERT_TRUE(list.Send(Head("GET /api/v1/releases", s.deploy_secret(), "")));
  auto listed = list.ReadResponse();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200);
  ASSERT_TRUE(s.WaitForEvents("release operation failed"));
  EXPECT_NE(s.Stderr().find("sent nothing for 1s; connection closed"), std::string::npos) << s.Stderr();
  EXPECT_EQ(TemporaryNames(s.data_dir()), std::vector<std::string>{});
  EXPECT_EQ(s.Stop(), 0);
}

// A refused request's body is not waited for: the answer comes at once and
// the connection closes, so clients that trickle bodies without a token hold
// no worker each.
TEST(ServeRawE2E, RefusedBodiesAreNotWaitedFor) {
  ViraServer s;
  const std::string heads[] = {PublishHead("", "Content-Length: 200000\r\n"),
                               PublishHead("vir_" + std::string(43, 'x'), "Content-Length: 200000\r\n"),
                               PublishHead("", "Transfer-Encoding: chunked\r\n") + "10000\r\n"};
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 30; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.address()));
    ASSERT_TRUE(conns.back()->Send(heads[i % 3] + "A"));
  }
  for (auto& conn : conns) {
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(resp->Header("Connection"), "close");
  }
  EXPECT_EQ(s.Stop(), 0);
}

// A body that trickles just fast enough never to stall ends at the total
// body time when one is set.
TEST(ServeRawE2E, TrickledReleaseBodyEndsAtTheBodyTimeout) {
  ViraServer s(std::string(kSmallLimits) + "bodyTimeoutSeconds: 1\n");
  const std::string body = ReleaseBody(std::string(20000, 'z'), /*whole=*/false);
  RawConn trickle(s.address());
  ASSERT_TRUE(trickle.Send(PublishHead(s.deploy_secret(), "Content-Length: 40000\r\n") + body));
  ASSERT_TRUE(s.WaitForEvents("release operation"));
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut = !trickle.Send("z");
    if (!cut) cut = s.Stderr().find("took longer than 1s; connection closed") != std::string::npos;
  }
  EXPECT_TRUE(cut);
  ASSERT_TRUE(s.WaitForEvents("release operation failed"));
  EXPECT_NE(s.Stderr().find("took longer than 1s; connection closed"), std::string::npos) << s.Stderr();
  EXPECT_EQ(TemporaryNames(s.data_dir()), std::vector<std::string>{});
  EXPECT_EQ(s.Stop(), 0);
}

// Header lines sent a byte at a time never finish the header; the total
// header time, not the pause between bytes, ends the connection.
TEST(ServeRawE2E, SlowHeaderLinesAreCutOff) {
  ViraServer s;
  RawConn conn(s.address());
  ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: e2e\r\nX-Slow: "));
  bool closed = false;
  // About three times the header limit, in steps of half a second.
  for (int step = 0; step < 30 && !closed; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      closed = conn.WaitClosed();
      break;
    }
    closed = !conn.Send("a");
  }
  EXPECT_TRUE(closed);

  // The service itself goes on.
  RawConn next(s.address());
  ASSERT_TRUE(next.Send("GET /healthz HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  auto r = next.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace vira::e2e

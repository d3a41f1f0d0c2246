// Requests and responses on the wire: what handlers see, how bodies stream,
// and how keep-alive survives every way a handler can answer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "test_util.h"

namespace vira::http {
namespace {

using testing::RawConn;
using testing::RawResponse;
using testing::TestServer;

// Reads until Read reports 0 bytes, which it takes for the end of the body. The first failed read
// ends the loop too, and its error is returned in place of the bytes gathered so far. chunk caps a
// single read: with 7, an 11-byte body needs at least two reads that bring data.
Result<std::string> ReadAll(Reader& r, size_t chunk) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    VIRA_TRY(size_t n, r.Read(buf));
    if (n == 0) return out;
    // Only the first n bytes belong to this read; behind them buf may still hold bytes of an
    // earlier one.
    out.append(buf.data(), n);
  }
}

// Answers with the body it read, in odd-sized reads.
void Echo(ResponseWriter& w, Request& r) {
  auto body = ReadAll(r.Body(), 7);
  if (!body) {
    // Nothing has been written yet, so the status is still free to choose. A failed read thus
    // shows up as a 500 rather than as a body that is merely wrong.
    w.WriteHeader(500);
    (void)w.Write(body.error().message());
    return;
  }
  (void)w.Write(*body);
}

// A request the test sends after another to prove the connection is still
// in step.
std::string Get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: h\r\n\r\n", path); }

// Gives nullopt when the send fails or no whole answer can be read. Pass head = true for a HEAD
// request: its answer may declare a length with no body behind it, and a reader that does not know
// this would wait for those bytes.
std::optional<RawResponse> RoundTrip(RawConn& c, std::string_view request, bool head = false) {
  if (!c.Send(request)) return std::nullopt;
  return c.ReadResponse(head);
}

TEST(Exchange, RequestFieldsAsTheHandlerSeesThem) {
  struct Seen {
    std::string method, path, query, remote;
    int version = 0;
    std::vector<std::string> authorization;
    std::optional<uint64_t> content_length;
    bool chunked = false;
    std::string body;
  };
  // Guards seen, which the handler writes and the test body reads.
  std::mutex mu;
  Seen seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    std::vector<std::string> authorization;
    // Walks the fields one by one, so that a repeated field keeps each of its values in the order
    // sent, whatever the case of its name.
    for (const auto& [name, value] : r.headers.fields())
      if (EqualFold(name, "authorization")) authorization.push_back(value);
    // Braces evaluate left to right, so the declared length and the chunked flag are copied before
    // the body is read. A failed read leaves the text "read failed", which matches no wanted body.
    seen = Seen{r.method,         r.path,    r.raw_query,
                r.remote_addr,    r.version, authorization,
                r.content_length, r.chunked, ReadAll(r.Body(), 1024).value_or("read failed")};
    (void)w.Write("ok");
  });

  struct Case {
    const char* name;
    std::string request;
    Seen want;
  };
  // The path is decoded but not tidied: "/a%20b/%2Fc" becomes "/a b//c", with both slashes kept,
  // while the query stays as sent. A request without a body counts as length 0; only the chunked
  // one has no length. want.remote stays empty because the client's port is known only at run
  // time.
  const Case cases[] = {
      {"decoded path, raw query, repeated field",
       "GET /a%20b/%2Fc?x=1&y=%20 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n",
       {"GET", "/a b//c", "x=1&y=%20", "", 11, {"Bearer a", "Bearer b"}, 0, false, ""}},
      {"absolute form with a declared length",
       "POST http://example.com/up?z HTTP/1.1\r\nHost: example.com\r\nContent-Length: 3\r\n\r\nabc",
       {"POST", "/up", "z", "", 11, {}, 3, false, "abc"}},
      {"chunked body has no declared length",
       "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"PUT", "/x", "", "", 11, {}, std::nullopt, true, "abc"}},
      {"HTTP/1.0 needs no Host", "HEAD /old HTTP/1.0\r\n\r\n", {"HEAD", "/old", "", "", 10, {}, 0, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, c.request, c.want.method == "HEAD");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    // The handler fills seen before it writes its answer, so with the answer here seen belongs to
    // this case. The lock waits until the handler has let go of it.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, c.want.method);
    EXPECT_EQ(seen.path, c.want.path);
    EXPECT_EQ(seen.query, c.want.query);
    EXPECT_EQ(seen.version, c.want.version);
    EXPECT_EQ(seen.authorization, c.want.authorization);
    EXPECT_EQ(seen.content_length, c.want.content_length);
    EXPECT_EQ(seen.chunked, c.want.chunked);
    EXPECT_EQ(seen.body, c.want.body);
    EXPECT_TRUE(seen.remote.starts_with("127.0.0.1:")) << seen.remote;
  }
}

TEST(Exchange, BodiesStreamToTheHandler) {
  TestServer server(Echo);
  // Echo reads at most 7 bytes at a time, so these 3,145,728 bytes take at least 449,390 reads.
  const std::string big(3 << 20, 'x');  // beyond any default body limit of the parser
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  // The chunk sizes 5 and 6 do not line up with Echo's reads of 7, so a read may meet a chunk's
  // end. Neither the extension ";ext=1" nor the trailer X-T may turn up in the body.
  const Case cases[] = {
      {"content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"chunk extension and trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-T: t\r\n\r\n",
       "hello"},
      {"no body", "POST / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"large body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, c.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    // Size first, then plain equality: a mismatch reports two numbers instead of printing up to 3
    // MiB of text.
    EXPECT_EQ(resp->body.size(), c.want.size());
    EXPECT_TRUE(resp->body == c.want);
    // Any byte of the first body left on the connection, a trailer included, would be taken for
    // the start of this request.
    auto next = RoundTrip(conn, Get("/next"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST(Exchange, KeepAliveAndPipelining) {
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); });
  RawConn conn(server.addr());
  // Both requests go out before any answer is read, so the server has to keep the second while it
  // answers the first, and answer in that order.
  ASSERT_TRUE(conn.Send(Get("/one") + Get("/two")));
  for (const char* want : {"/one", "/two"}) {
    auto resp = conn.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, want);
    // Staying open is the default in HTTP/1.1, so the answer need not mention it.
    EXPECT_FALSE(resp->HasHeader("Connection"));
  }
  auto last = RoundTrip(conn, "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/three");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
}

// Whether the connection outlives the answer follows the request's version
// and its Connection tokens, as long as the answer's end can be told without
// closing: an HTTP/1.0 client knows no chunked coding.
TEST(Exchange, ConnectionPersistenceByVersion) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/streamed") {
      // 102,400 bytes with no Content-Length set. An HTTP/1.0 client can learn where they end only
      // from the close, even if it asked for keep-alive.
      for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1024, 's'));
      return;
    }
    (void)w.Write("answer");
  });
  struct Case {
    const char* name;
    std::string request;     // sent twice when the connection stays open
    const char* want_body;   // of each answer
    const char* want_field;  // the answer's Connection field, "" when absent
    bool keep_alive;
  };
  // Must outlive cases, which keeps only a pointer to its characters.
  const std::string streamed(100 * 1024, 's');
  const Case cases[] = {
      {"1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", "answer", "close", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "answer", "keep-alive", true},
      {"1.0 token list, any case", "GET / HTTP/1.0\r\nConnection: Keep-Alive, foo\r\n\r\n", "answer", "keep-alive",
       true},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "answer", "close", false},
      {"1.0 keep-alive, body of unknown length", "GET /streamed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       streamed.c_str(), "close", false},
      {"1.0 keep-alive HEAD", "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", "keep-alive", true},
      {"1.1 default", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "answer", "", true},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "answer", "close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head = c.request.starts_with("HEAD");
    RawConn conn(server.addr());
    for (int round = 0; round < (c.keep_alive ? 2 : 1); ++round) {
      SCOPED_TRACE(round);
      auto resp = RoundTrip(conn, c.request, head);
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 200);
      EXPECT_TRUE(resp->body == c.want_body) << resp->body.size();
      EXPECT_EQ(resp->Header("Connection"), c.want_field);
      // Reads as "kept alive implies a Content-Length". That holds for HEAD as well, where the
      // field describes a body that is not sent.
      EXPECT_TRUE(resp->HasHeader("Content-Length") || !c.keep_alive);
    }
    if (!c.keep_alive) {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST(Exchange, UnreadBodyKeepsTheConnectionInStep) {
  // Never touches the request body, so whatever the client sent of it is left for the server to
  // deal with.
  TestServer server([](ResponseWriter& w, Request& r) { (void)w.Write("answer " + r.path); });
  const std::string large(1 << 20, 'b');
  struct Case {
    const char* name;
    std::string request;
    bool keep_alive;  // else the answer says close and the connection ends
  };
  // The exact limit for draining is not pinned down: 1000 bytes are read and dropped, 1,048,576
  // are not. In the last case the client holds back its 10 bytes, and since it may or may not send
  // them after the final answer, the server could not tell them from a next request.
  const Case cases[] = {
      {"small body is drained", "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
       true},
      {"small chunked body is drained",
       "PUT /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", true},
      {"large body closes",
       "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large, false},
      {"body still awaited after Expect closes",
       "PUT /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, c.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);  // never "100 Continue": the handler did not ask for the body
    EXPECT_EQ(resp->body, "answer /a");
    if (c.keep_alive) {
      EXPECT_FALSE(resp->HasHeader("Connection"));
      auto next = RoundTrip(conn, Get("/b"));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "answer /b");
    } else {
      EXPECT_EQ(resp->Header("Connection"), "close");
      // Ends the client's side first, so the check is only that the server closes once nothing
      // more can come from the client.
      conn.CloseWrite();
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

TEST(Exchange, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer server(Echo);
  RawConn conn(server.addr());
  // Only the header goes out; the body is held back until the 100 arrives. Should the server wait
  // for the body before it sends the 100, both sides would wait for each other.
  ASSERT_TRUE(conn.Send("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim answer is read as a response of its own, so the final one takes a second
  // ReadResponse.
  auto interim = conn.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("hello"));
  auto resp = conn.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
}

TEST(Exchange, HeadSendsHeadersWithoutBody) {
  // Two sources for the length: "/written" has its 5 counted from the "hello" that is not sent,
  // "/declared" passes on the handler's own 1234 though nothing was written.
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/declared") {
      w.Header().Set("Content-Length", "1234");
      w.WriteHeader(200);
      return;
    }
    (void)w.Write("hello");
  });
  struct Case {
    const char* path;
    const char* want_length;
  };
  for (const Case& c : {Case{"/written", "5"}, Case{"/declared", "1234"}}) {
    SCOPED_TRACE(c.path);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, fmt::format("HEAD {} HTTP/1.1\r\nHost: h\r\n\r\n", c.path), true);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("Content-Length"), c.want_length);
    // Had the body gone out, it would now stand where this answer should.
    auto next = RoundTrip(conn, Get("/written"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "hello");
  }
}

TEST(Exchange, ResponseFraming) {
  struct Case {
    const char* path;
    int want_status;
    std::string want_body;
    const char* want_length;  // "" when absent
    bool want_chunked;
    bool keep_alive;
    const char* want_write_error;  // "" when every write succeeds
  };
  const std::string hundred_k(100 * 1024, 'z');
  // "/twice" keeps its first status, 201. "/overflow" stays usable because exactly the 5 declared
  // bytes went out and the sixth was refused. "/streamed" and "/declared" send the same 102,400
  // bytes, and only the declared length makes the difference between chunked and plain.
  const Case cases[] = {
      {"/small", 200, "0123456789", "10", false, true, ""},
      {"/streamed", 200, hundred_k, "", true, true, ""},
      {"/declared", 200, hundred_k, "102400", false, true, ""},
      {"/no-content", 204, "", "", false, true, "http: request method or response status code does not allow body"},
      {"/twice", 201, "x", "1", false, true, ""},
      {"/overflow", 200, "12345", "5", false, true, "http: wrote more than the declared Content-Length"},
      {"/close", 200, "bye", "3", false, false, ""},
  };
  std::mutex mu;
  std::string write_error;
  TestServer server([&](ResponseWriter& w, Request& r) {
    Result<void> result = Ok();
    // Keeps the first error: once a write has failed, later ones are skipped and cannot replace
    // it.
    auto write = [&](std::string_view s) {
      if (result) result = w.Write(s);
    };
    if (r.path == "/small") {
      write("0123456789");
    } else if (r.path == "/streamed") {
      for (int i = 0; i < 100; ++i) write(std::string(1024, 'z'));
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "102400");
      for (int i = 0; i < 100; ++i) write(std::string(1024, 'z'));
    } else if (r.path == "/no-content") {
      w.WriteHeader(204);
      write("x");
    } else if (r.path == "/twice") {
      w.WriteHeader(201);
      // Too late to change the status, and harmless to the answer; it leaves the log line looked
      // for after the loop.
      w.WriteHeader(500);
      write("x");
    } else if (r.path == "/overflow") {
      w.Header().Set("Content-Length", "5");
      write("12345");
      // The five bytes before it used up the declared length, so this write has to fail.
      write("6");
    } else if (r.path == "/close") {
      w.Header().Set("Connection", "close");
      write("bye");
    }
    std::lock_guard lock(mu);
    write_error = result ? "" : result.error().message();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, Get(c.path));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_TRUE(resp->body == c.want_body) << resp->body.size();
    EXPECT_EQ(resp->Header("Content-Length"), c.want_length);
    EXPECT_EQ(resp->Header("Transfer-Encoding"), c.want_chunked ? "chunked" : "");
    EXPECT_TRUE(resp->HasHeader("Date"));
    if (c.keep_alive) {
      auto next = RoundTrip(conn, Get("/small"));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "0123456789");
    } else {
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  // The write error of the last case that had one is overwritten by the
  // keep-alive probe, so look at the log and one case on its own instead.
  auto log = server.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "http: superfluous response.WriteHeader call"), log.end());
  for (const Case& c : cases) {
    // An empty string starts with its terminator, so cases without a wanted error are skipped.
    if (!*c.want_write_error) continue;
    SCOPED_TRACE(c.path);
    RawConn conn(server.addr());
    // Get would keep the connection open. With "Connection: close" no later request follows on it,
    // and its end is the sign that write_error has been stored.
    ASSERT_TRUE(RoundTrip(conn, "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(conn.WaitClosed());  // the handler has returned
    std::lock_guard lock(mu);
    EXPECT_EQ(write_error, c.want_write_error);
  }
}

TEST(Exchange, HeaderChangesAfterTheStatusHaveNoEffect) {
  std::string seen_after;
  TestServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("X-A", "1");
    w.WriteHeader(200);
    seen_after = w.Header().Get("X-A");  // what went out, still readable
    // Tries both a changed value and a new field once the status is out; neither may reach the
    // client.
    w.Header().Set("X-A", "2");
    w.Header().Set("X-B", "3");
    (void)w.Write("late");
  });
  RawConn conn(server.addr());
  auto resp = RoundTrip(conn, Get("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header("X-A"), "1");
  EXPECT_FALSE(resp->HasHeader("X-B"));
  EXPECT_EQ(resp->body, "late");
  EXPECT_EQ(seen_after, "1");
}

TEST(Exchange, ShortBodyAgainstDeclaredLengthEndsTheConnection) {
  // Five bytes are missing, and a next answer on the same connection would be read as those five.
  // Only ending the connection tells the client that this answer is incomplete.
  TestServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write("12345");
  });
  RawConn conn(server.addr());
  // The client waits for ten bytes and gets five and the end of the stream.
  EXPECT_FALSE(RoundTrip(conn, Get("/")));
}

TEST(Exchange, MalformedRequestsAreRefusedAndClosed) {
  // Counts over all cases, since they share one server; a refused request must not reach the
  // handler.
  std::atomic<int> calls = 0;
  TestServer server([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  struct Case {
    const char* name;
    std::string request;
    int want_status;
    const char* want_body;
  };
  // Two lengths, or a length beside chunked, leave the body's end in doubt: with 3 and 4 declared,
  // the "d" of "abcd" could belong to the body or to a next request. A coding the server does not
  // know is a 501 instead, even when chunked comes last.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "400 Bad Request: invalid request target"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       "400 Bad Request"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417, "417 Expectation Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, c.request);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(resp->body, c.want_body);
    // After garbage there is no telling where a next request would start; the close is required
    // for the other refusals too.
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
  }
  EXPECT_EQ(calls, 0);
}

TEST(Exchange, HeaderSizeLimit) {
  std::atomic<int> calls = 0;
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.Write(std::to_string(r.Header("X-Big").size()));
  });
  struct Case {
    size_t field_bytes;
    int want_status;
  };
  // The value alone is counted, so the header is a little larger. 921,600 bytes pass and 1,048,577
  // do not; the exact limit in between is left open. With 4 MiB the server may refuse before it
  // has read everything, yet the client must still be able to finish sending and read the 431.
  for (Case c : {Case{900 * 1024, 200}, Case{(1 << 20) + 1, 431}, Case{4 << 20, 431}}) {
    SCOPED_TRACE(c.field_bytes);
    RawConn conn(server.addr());
    auto resp = RoundTrip(conn, "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(c.field_bytes, 'a') + "\r\n\r\n");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.want_status);
    if (c.want_status == 200) {
      // The handler answers with the size it saw, so "921600" shows that the value arrived whole.
      EXPECT_EQ(resp->body, std::to_string(c.field_bytes));
    } else {
      EXPECT_EQ(resp->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
  // Only the 900 KiB request got as far as the handler.
  EXPECT_EQ(calls, 1);
}

TEST(Exchange, HandlerExceptionDropsOnlyItsConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  RawConn conn(server.addr());
  EXPECT_FALSE(RoundTrip(conn, Get("/throw")));
  // Read as soon as the client sees the connection end, so the server has to log before it closes.
  auto log = server.log();
  ASSERT_EQ(log.size(), 1u);
  // The client's port follows the prefix and varies from run to run, so only the two ends of the
  // line are compared.
  EXPECT_TRUE(log[0].starts_with("http: panic serving 127.0.0.1:")) << log[0];
  EXPECT_TRUE(log[0].ends_with(": boom")) << log[0];
  // The first connection is gone; a new one shows that the server itself lives on.
  RawConn other(server.addr());
  auto resp = RoundTrip(other, Get("/"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "fine");
}

}  // namespace
}  // namespace vira::http

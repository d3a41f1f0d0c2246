// The only translation unit that sees Beast: its parser reads request heads
// and streams bodies; everything else of the server is plain C++.
#include "http/internal/connection.h"
#include "base/strings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "base/scope_exit.h"
#include "base/syserror.h"
#include "http/internal/response.h"
#include "http/internal/target.h"
#include "platform/socket.h"

namespace vira::http::internal {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

constexpr size_t kReadChunk = 64 * 1024;
// Body bytes a handler left unread that the server still reads and drops so
// the connection can carry the next request; past this, closing is cheaper.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection keeps reading what the client still sends,
// so that the kernel does not reset the connection (and lose the answer in
// flight) because of unread input.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);

// The blocking socket as Beast's SyncReadStream.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = platform::Receive(fd_, {static_cast<char*>(b.data()), b.size()});
      if (!n) {
        const SysError* sys = As<SysError>(n.error());
        ec.assign(sys ? sys->code : EIO, boost::system::system_category());
        return 0;
      }
      filled_ = *n == b.size();
      ec = *n > 0 ? error_code{} : error_code(net::error::eof);
      return *n;
    }
    ec = {};
    return 0;
  }

  // What has arrived, without waiting: nullopt when nothing has, 0 at the
  // end of the stream.
  Result<std::optional<size_t>> read_ready(net::mutable_buffer b) {
    auto n = platform::ReceiveReady(fd_, {static_cast<char*>(b.data()), b.size()});
    if (n && *n) filled_ = **n == b.size();
    return n;
  }

  // The last read filled its buffer, so more may be waiting in the kernel.
  bool filled_last_read() const { return filled_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  bool filled_ = false;
};

// Beast's own request parser keeps the header in a field table that refuses
// values over 64 KiB; this one fills our Request directly, so the only limit
// is the header limit, and copies body bytes straight into the caller's
// buffer.
class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& req) : req_(req) {}

  // Where the next parse may put body bytes.
  void SetOutput(std::span<char> out) {
    out_ = out;
    filled_ = 0;
  }
  size_t filled() const { return filled_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    if (!header_done_)
      req_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Copy(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override { return Copy(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t Copy(beast::string_view body, error_code& ec) {
    size_t n = std::min(out_.size() - filled_, body.size());
    if (n > 0) std::memcpy(out_.data() + filled_, body.data(), n);
    filled_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  bool header_done_ = false;  // fields after the header are chunked trailers
  std::span<char> out_;
  size_t filled_ = 0;
};

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// The client went away or the socket was shut down: nothing to answer.
bool IsDisconnect(const error_code& ec) {
  return ec == net::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe || ec == net::error::connection_aborted;
}

// How much a body read may move the stall deadline without setting it again:
// setting it takes the tracker's lock, which once per 32 KiB block of a fast
// upload would cost more than it is worth. A stalled body is cut between
// body_idle_timeout minus this and body_idle_timeout after its last byte.
constexpr auto kBodyDeadlineSlack = std::chrono::seconds(1);

class BodyReader final : public Reader {
 public:
  BodyReader(FdStream& stream, beast::flat_buffer& buffer, Parser& parser, int fd, bool expect_continue,
             ConnTracker& tracker, Conn& conn, const ConnConfig& cfg)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        fd_(fd),
        expect_continue_(expect_continue),
        tracker_(tracker),
        conn_(conn),
        cfg_(cfg) {}

  ~BodyReader() override { clearStallDeadline(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty() || done()) return ReadSome(buf);
    if (awaiting_continue()) {
      continue_sent_ = true;
      if (auto r = platform::SendAll(fd_, {"HTTP/1.1 100 Continue\r\n\r\n"}); !r) {
        err_ = Errorf("read request body: {}", r.error());
        return Fail(*err_);
      }
    }
    return ReadSome(buf);
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const { return err_.has_value(); }
  // The client waits for "100 Continue" before it sends the body.
  bool awaiting_continue() const { return expect_continue_ && !continue_sent_ && !done(); }

  // Reads and drops the rest of the body, up to about `limit` bytes. True
  // when the body ended, so the connection is ready for the next request.
  bool Drain(uint64_t limit) {
    if (awaiting_continue()) return false;
    std::string scratch(16 * 1024, '\0');
    uint64_t total = 0;
    while (!done()) {
      if (total > limit) return false;
      auto n = ReadSome(scratch);
      if (!n) return false;
      total += *n;
    }
    return true;
  }

 private:
  // A client that stops sending its body would otherwise hold the request,
  // and whatever lock its handler holds, for as long as it keeps the
  // connection open. The watchdog shuts the socket down when the body has
  // sent nothing for body_idle_timeout, which ends the blocked read.
  // body_timeout bounds the whole body the same way, for a client that
  // trickles just fast enough never to stall.
  void armStallDeadline() {
    const auto zero = std::chrono::milliseconds::zero();
    if (cfg_.body_idle_timeout <= zero && cfg_.body_timeout <= zero) return;
    const Clock::time_point now = Clock::now();
    if (cfg_.body_timeout > zero && !body_deadline_) body_deadline_ = now + cfg_.body_timeout;
    Clock::time_point want = body_deadline_.value_or(Clock::time_point::max());
    if (cfg_.body_idle_timeout > zero) want = std::min(want, now + cfg_.body_idle_timeout);
    if (stall_deadline_ && want >= *stall_deadline_ && want - *stall_deadline_ < kBodyDeadlineSlack) return;
    stall_deadline_ = want;
    tracker_.SetDeadline(conn_, stall_deadline_);
  }

  void clearStallDeadline() {
    if (!stall_deadline_) return;
    stall_deadline_.reset();
    tracker_.SetDeadline(conn_, std::nullopt);
  }

  bool stalled() const { return stall_deadline_ && Clock::now() >= *stall_deadline_; }

  Result<size_t> ReadSome(std::span<char> buf) {
    if (err_) return Fail(*err_);
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (done()) {
        clearStallDeadline();
        return size_t{0};
      }
      armStallDeadline();
      parser_.SetOutput(buf);
      error_code ec;
      bhttp::read_some(stream_, buffer_, parser_, ec);
      size_t n = parser_.filled();
      parser_.SetOutput({});
      if (ec == bhttp::error::need_buffer) ec = {};
      if (done()) clearStallDeadline();
      if (ec && stalled()) {
        const bool whole = body_deadline_ && Clock::now() >= *body_deadline_;
        const auto limit = whole ? cfg_.body_timeout : cfg_.body_idle_timeout;
        cfg_.log(fmt::format("http: request body from {} {} {}s; connection closed", conn_.remote(),
                             whole ? "took longer than" : "sent nothing for",
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        err_ = Errorf("read request body: {}", ErrBodyStalled);
        clearStallDeadline();
        if (n > 0) return n;
        return Fail(*err_);
      }
      if (ec) {
        clearStallDeadline();
        if (IsDisconnect(ec) && ec != net::error::connection_reset) {
          err_ = Errorf("read request body: {}", ErrUnexpectedEOF);
        } else {
          err_ = Errorf("read request body: {}", ErrorText(ec));
        }
        if (n > 0) return n;  // the error comes with the next read
        return Fail(*err_);
      }
      if (n > 0) return n;
    }
  }

  FdStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  int fd_;
  bool expect_continue_;
  ConnTracker& tracker_;
  Conn& conn_;
  const ConnConfig& cfg_;
  bool continue_sent_ = false;
  Deadline stall_deadline_;
  Deadline body_deadline_;  // set at the first read when body_timeout is
  std::optional<Error> err_;
};

// Stops sending and reads what the client still sends for a short while,
// until it closes its side too.
void Linger(ConnTracker& tracker, Conn& conn) {
  platform::ShutdownSocket(conn.fd(), platform::Shutdown::kWrite);
  tracker.SetDeadline(conn, Clock::now() + kLingerTime);
  char scratch[16 * 1024];
  for (;;) {
    auto n = platform::Receive(conn.fd(), scratch);
    if (!n || *n == 0) return;
  }
}

void ReplyAndClose(ConnTracker& tracker, Conn& conn, int status, std::string_view detail) {
  (void)platform::SendAll(conn.fd(), {ErrorResponse(status, detail)});
  Linger(tracker, conn);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Refusal {
  int status;
  std::string detail;
};

// Checks what the parser leaves to us; nothing when the request may go on.
std::optional<Refusal> Check(const Request& req, bool chunked, const std::optional<Target>& target) {
  if (req.version < 10 || req.version >= 20) return Refusal{505, "unsupported protocol version"};
  const size_t hosts = req.headers.Count("Host");
  if (req.version >= 11 && hosts == 0) return Refusal{400, "missing required Host header"};
  if (hosts > 1) return Refusal{400, "too many Host headers"};
  if (!target) return Refusal{400, "invalid request target"};
  // Only plain "chunked" is understood; anything else leaves the body's
  // length unknown, and guessing it would let requests be smuggled.
  const size_t codings = req.headers.Count("Transfer-Encoding");
  if (codings != 0 && !(chunked && codings == 1 && EqualFold(Trim(req.headers.First("Transfer-Encoding")), "chunked")))
    return Refusal{501, "unsupported transfer encoding"};
  if (req.headers.Has("Expect") && !EqualFold(Trim(req.headers.Get("Expect")), "100-continue")) return Refusal{417, ""};
  return std::nullopt;
}

// The whole header is in the buffer: reading it cannot wait for the client.
bool HasWholeHeader(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  return data.find("\r\n\r\n") != std::string_view::npos;
}

// Returns true when the connection waits for its next request with nothing
// read: it goes back to the poller, without a thread, until its client sends.
bool ServeRequests(ConnTracker& tracker, Conn& conn, const ConnConfig& cfg) {
  const int fd = conn.fd();
  FdStream stream(fd);
  // Each worker keeps its read buffer from one request to the next, which
  // may be another connection's: a connection leaves it empty when it goes
  // back to the poller, and whatever one that ends leaves is dropped here.
  thread_local beast::flat_buffer buffer;
  buffer.clear();
  buffer.max_size(cfg.max_header_bytes + kReadChunk);
  ScopeExit trim = [] {
    if (buffer.capacity() > 2 * kReadChunk) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
  };
  auto send = [fd](std::initializer_list<std::string_view> parts) { return platform::SendAll(fd, parts); };

  for (bool resumed = true;; resumed = false) {
    if (buffer.size() == 0) {
      // More may wait in the kernel, which the poller will not report again:
      // what a read that filled its buffer left, or a reported end of input.
      if (!resumed && !stream.filled_last_read() && !conn.peer_hung_up)
        return tracker.Wait(conn, After(cfg.idle_timeout));
      // The poller may report input an earlier serve has read already: then
      // the connection waits there again as it was.
      auto n = stream.read_ready(buffer.prepare(kReadChunk));
      if (!n || (*n && **n == 0)) return false;  // the client left, the deadline passed, or the server is closing
      if (!*n) return resumed || tracker.Wait(conn, After(cfg.idle_timeout));
      buffer.commit(**n);
    }
    // The first request's header time runs from the connection's start, so
    // its deadline stays; a later one's runs from its first byte, and is
    // not set at all when the header came whole (as it nearly always does),
    // which spares the tracker's lock a round per request.
    bool header_deadline = true;
    if (conn.first_request) {
      tracker.Activate(conn);
    } else {
      header_deadline = cfg.read_header_timeout > std::chrono::milliseconds::zero() && !HasWholeHeader(buffer);
      tracker.Activate(conn, header_deadline ? After(cfg.read_header_timeout) : std::nullopt);
    }
    conn.first_request = false;

    Request req;
    Parser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(cfg.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (tracker.WasShut(conn) || IsDisconnect(ec)) return false;
      bool too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      ReplyAndClose(tracker, conn, too_large ? 431 : 400, "");
      return false;
    }
    if (header_deadline) tracker.SetDeadline(conn, std::nullopt);

    auto target = ParseTarget(req.target);
    if (auto refusal = Check(req, parser.chunked(), target)) {
      ReplyAndClose(tracker, conn, refusal->status, refusal->detail);
      return false;
    }
    req.path = std::move(target->path);
    req.raw_query = std::move(target->raw_query);
    req.chunked = parser.chunked();
    if (!req.chunked) req.content_length = parser.content_length().value_or(0);
    req.remote_addr = conn.remote();

    bool expect_continue = req.version >= 11 && req.headers.Has("Expect");
    BodyReader body(stream, buffer, parser, fd, expect_continue, tracker, conn, cfg);
    req.body = &body;
    ContextSource request_ctx(cfg.serve_context);
    req.context = request_ctx.context();
    struct Watch final : HangUpWatch {
      Watch(ConnTracker& t, Conn& c, ContextSource& ctx) : tracker(t), conn(c), source(ctx) {}
      void CancelOnHangUp() override {
        watched = true;
        tracker.WatchHangUp(conn, &source);
      }
      ConnTracker& tracker;
      Conn& conn;
      ContextSource& source;
      bool watched = false;
    } watch(tracker, conn, request_ctx);
    req.hang_up = &watch;
    ScopeExit unwatch = [&] {
      if (watch.watched) tracker.UnwatchHangUp(conn);
    };

    auto may_keep_alive = [&](bool handler_done) {
      if (tracker.Closing()) return false;
      if (body.done()) return true;
      if (body.failed() || body.awaiting_continue()) return false;
      return !handler_done || body.Drain(kMaxDrainBytes);
    };
    Response resp(send, req.method == "HEAD", req.version, RequestAllowsKeepAlive(req.version, req.headers),
                  may_keep_alive, cfg.log);

    bool aborted = false;
    const bool long_work = req.chunked || req.content_length.value_or(0) > 0;
    if (long_work) tracker.BeginLongWork(conn);
    ScopeExit end_long_work = [&] {
      if (long_work) tracker.EndLongWork(conn);
    };
    try {
      cfg.handler->ServeHTTP(resp, req);
    } catch (const std::exception& e) {
      cfg.log(fmt::format("http: panic serving {}: {}", conn.remote(), e.what()));
      aborted = true;
    } catch (...) {
      cfg.log(fmt::format("http: panic serving {}: unknown exception", conn.remote()));
      aborted = true;
    }
    request_ctx.Cancel();

    bool keep = !aborted && resp.Finish().has_value() && resp.keep_alive();
    if (keep && !body.done()) keep = body.Drain(kMaxDrainBytes);
    if (!keep) {
      if (!body.done()) Linger(tracker, conn);
      return false;
    }
    if (buffer.capacity() > 2 * kReadChunk && buffer.size() <= kReadChunk) buffer.shrink_to_fit();
  }
}

}  // namespace

bool ServeConnection(ConnTracker& tracker, Conn& conn, const ConnConfig& config) {
  // Nothing may escape onto the worker's thread: it would end the process,
  // with every other connection the worker pool serves.
  try {
    return ServeRequests(tracker, conn, config);
  } catch (const std::exception& e) {
    config.log(fmt::format("http: connection from {}: {}", conn.remote(), e.what()));
  } catch (...) {
    config.log(fmt::format("http: connection from {}: unknown exception", conn.remote()));
  }
  return false;
}

}  // namespace vira::http::internal

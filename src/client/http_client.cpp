/*
 * Sends HTTP/1.1 requests over one TCP or TLS stream, kept between requests until it fails, the
 * service ends it or Send needs a fresh one. Send decides whether to connect and whether to
 * repeat; connect builds the stream, and exchange writes the head, streams the body pieces and
 * reads the answer. Network steps from the TCP connect on go through run, which turns an
 * asynchronous operation into a blocking one with a timeout and a look at the context. The parts
 * share one Impl, so a failure anywhere ends with the stream closed or replaced before Send's next
 * request relies on it.
 */
#include "client/http_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "base/hash_copy.h"
#include "platform/fd.h"
#include "platform/platform.h"

namespace vira::client {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr uint64_t kMaxAnswerBytes = uint64_t{64} << 20;
// How often a running operation looks at the context.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// The host as the Host header and certificates name it: IPv6 in brackets.
std::string hostHeader(const URL& url) {
  // A colon in the host can only be an IPv6 address: "::1" with port 8080 gives "[::1]:8080". The
  // port is always written.
  std::string host = url.Host.find(':') == std::string::npos ? url.Host : "[" + url.Host + "]";
  return host + ":" + url.Port;
}

}  // namespace

// At most one of plain and tls is set. The streams are declared after io and tls_context, so they
// are destroyed before what they refer to.
struct Connection::Impl {
  URL url;
  std::string token;
  ConnectionOptions options;
  net::io_context io;
  std::optional<ssl::context> tls_context;
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
  // Bytes read past the end of one answer stay here for the next read on the same connection.
  beast::flat_buffer buffer;

  bool open() const { return plain.has_value() || tls.has_value(); }
  void close() {
    plain.reset();
    tls.reset();
  }
  // Needs an open connection. Timeouts and cancelling belong to the TCP layer, also under TLS.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Runs one asynchronous operation to its end. The socket is closed, which
  // ends the operation, when it takes longer than timeout or ctx is
  // cancelled; ctx's error is returned then.
  template <class Start>
  Result<beast::error_code> run(const Context& ctx, beast::tcp_stream& stream, std::chrono::milliseconds timeout,
                                Start&& start) {
    // The handler writes to these locals by reference, so the loop below must not end before it
    // has run, not even after a cancel.
    beast::error_code result;
    bool done = false;
    stream.expires_after(timeout);
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and without the restart run_for would
    // return at once on the second operation.
    io.restart();
    bool cancelled = false;
    while (!done) {
      io.run_for(kCancelPoll);
      if (!done && !cancelled && ctx.Err()) {
        cancelled = true;
        stream.cancel();
      }
    }
    // The context's error wins over the aborted operation's own code. A timeout is no cancel and
    // comes back as an ordinary error code in result.
    if (cancelled) return Fail(*ctx.Err());
    return result;
  }

  Result<void> setUpTLS() {
    // Built once and kept, so a reconnect does not load the authorities again.
    if (tls_context) return Ok();
    ssl::context context(ssl::context::tls_client);
    beast::error_code ec;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                        ec);
    if (options.CAFile.empty()) {
      context.set_default_verify_paths(ec);
      if (ec) return Failf("load the system's certificate authorities: {}", ec.message());
    } else {
      context.load_verify_file(options.CAFile, ec);
      if (ec) return Failf("load CA file {}: {}", options.CAFile, ec.message());
    }
    context.set_verify_mode(ssl::verify_peer);
    tls_context.emplace(std::move(context));
    return Ok();
  }

  Result<void> connect(const Context& ctx) {
    close();
    // Left-over bytes of the old connection would be parsed as the start of the next answer.
    buffer.clear();
    if (url.TLS) VIRA_CHECK(setUpTLS());
    auto fail = [&](std::string_view what, const beast::error_code& ec) {
      close();
      return Failf("connect {}:{}: {}{}", url.Host, url.Port, what, ec.message());
    };
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(url.Host, url.Port, ec);
    if (ec) return fail("", ec);
    if (url.TLS) {
      tls.emplace(io, *tls_context);
    } else {
      plain.emplace(io);
    }
    beast::tcp_stream& stream = lowest();
    VIRA_TRY(ec, run(ctx, stream, options.ConnectTimeout, [&](auto done) { stream.async_connect(endpoints, done); }));
    if (ec) return fail("", ec);
    // Head and body pieces are separate writes; without this a small one could wait for the
    // acknowledgement of the one before.
    stream.socket().set_option(tcp::no_delay(true), ec);
    if (!tls) return Ok();
    // Server name indication, and the name the certificate must carry.
    if (!SSL_set_tlsext_host_name(tls->native_handle(), url.Host.c_str()))
      return fail("TLS: cannot set the server name", {});
    tls->set_verify_callback(ssl::host_name_verification(url.Host));
    // The verify callback must be set by now, since it runs during the handshake. The timeout
    // starts anew here: with the default of 30 s, connect and handshake together may take 60 s.
    VIRA_TRY(ec, run(ctx, stream, options.ConnectTimeout,
                     [&](auto done) { tls->async_handshake(ssl::stream_base::client, done); }));
    if (ec) return fail("TLS handshake: ", ec);
    return Ok();
  }

  Result<Response> attempt(const Context& ctx, const Request& request) {
    if (tls) return exchange(*tls, ctx, request);
    return exchange(*plain, ctx, request);
  }

  // Writes to the connection's stream, each write under the send timeout.
  template <class Stream>
  class StreamWriter final : public Writer {
   public:
    StreamWriter(Impl& impl, Stream& stream, const Context& ctx, const std::function<void(int64_t)>& on_sent)
        : impl_(impl), stream_(stream), ctx_(ctx), on_sent_(on_sent) {}
    Result<void> Write(std::string_view data) override {
      // async_write completes only when all of data is written or an error occurs, so on_sent_
      // never hears of a partial write.
      VIRA_TRY(beast::error_code ec, impl_.run(ctx_, impl_.lowest(), impl_.options.SendTimeout, [&](auto done) {
        net::async_write(stream_, net::buffer(data.data(), data.size()), done);
      }));
      if (ec) return Failf("send: {}", ec.message());
      if (on_sent_) on_sent_(static_cast<int64_t>(data.size()));
      return Ok();
    }

   private:
    Impl& impl_;
    Stream& stream_;
    const Context& ctx_;
    const std::function<void(int64_t)>& on_sent_;
  };

  // One request and its answer.
  template <class Stream>
  Result<Response> exchange(Stream& stream, const Context& ctx, const Request& request) {
    std::string target = url.Path + request.Path;
    http::request<http::empty_body> head;
    head.method_string(request.Method);
    head.target(target);
    head.version(11);
    head.set(http::field::host, hostHeader(url));
    head.set(http::field::user_agent, "vira");
    if (!token.empty()) head.set(http::field::authorization, "Bearer " + token);
    if (!request.ContentType.empty()) head.set(http::field::content_type, request.ContentType);
    int64_t length = 0;
    for (const BodyPiece& piece : request.Body) length += piece.Length();
    // The body follows outside Beast's message, so its length is summed beforehand: a text of 5
    // bytes and a file of 1000 give 1005. An empty PUT or POST still says 0, while a GET without a
    // body carries no length.
    if (length > 0 || request.Method == "PUT" || request.Method == "POST") head.content_length(length);
    head.keep_alive(true);

    http::request_serializer<http::empty_body> serializer(head);
    VIRA_TRY(beast::error_code ec, run(ctx, lowest(), options.SendTimeout,
                                       [&](auto done) { http::async_write_header(stream, serializer, done); }));
    if (ec) return Failf("{} {}: send: {}", request.Method, target, ec.message());

    StreamWriter<Stream> writer(*this, stream, ctx, request.OnSent);
    for (const BodyPiece& piece : request.Body) {
      VIRA_CHECK(ctx.Check());
      if (piece.File.empty()) {
        auto wrote = writer.Write(piece.Text);
        if (!wrote) return Failf("{} {}: {}", request.Method, target, wrote.error());
        continue;
      }
      VIRA_TRY(platform::UniqueFd fd, platform::OpenRead(piece.File));
      platform::FdReader reader(fd.get());
      auto copied = HashCopy(ctx, reader, &writer);
      if (!copied) return Failf("{} {}: {}", request.Method, target, copied.error());
      // Content-Length has already promised piece.Size bytes, so a file that grew or shrank leaves
      // the request malformed and the connection unusable.
      if (copied->size != piece.Size) return Failf("read {}: file changed size while sent", piece.File);
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    // A HEAD answer may name a Content-Length but has no body; without the skip the parser would
    // wait for bytes that never come.
    parser.skip(request.Method == "HEAD");
    VIRA_TRY(ec, run(ctx, lowest(), options.AnswerTimeout,
                     [&](auto done) { http::async_read(stream, buffer, parser, done); }));
    if (ec) return Failf("{} {}: read answer: {}", request.Method, target, ec.message());
    Response response;
    response.Status = static_cast<int>(parser.get().result_int());
    response.Body = std::move(parser.get().body());
    if (auto length = parser.content_length()) response.ContentLength = static_cast<int64_t>(*length);
    if (!parser.get().keep_alive()) close();
    return response;
  }
};

Connection::Connection(URL url, std::string token, ConnectionOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
  impl_->token = std::move(token);
  impl_->options = std::move(options);
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Connection::~Connection() = default;

Result<Response> Connection::Send(const Context& ctx, const Request& request) {
  VIRA_CHECK(ctx.Check());
  // A POST (publish, activation, collection) is never repeated, so it never
  // goes over a connection that has waited: the service may be closing it
  // just then (a deploy's first connection waits while the assets go up on
  // others, maybe beyond the service's idle timeout).
  if (request.Method == "POST" && !request.ReadOnly) impl_->close();
  // Taken before connecting: only a failure on a connection that had already been open leads to a
  // second attempt.
  bool reused = impl_->open();
  if (!reused) VIRA_CHECK(impl_->connect(ctx));
  auto response = impl_->attempt(ctx, request);
  // Any answer counts as success here, whatever its status: a 500 is returned, not repeated.
  if (response || !reused) {
    if (!response) impl_->close();
    return response;
  }
  // The service may have closed an idle connection just as it was reused;
  // reads and asset uploads (the same bytes under the same key) are repeated.
  VIRA_CHECK(impl_->connect(ctx));
  // The body can be sent again because exchange reopens its files; OnSent is then told of the
  // pieces again.
  response = impl_->attempt(ctx, request);
  if (!response) impl_->close();
  return response;
}

}  // namespace vira::client

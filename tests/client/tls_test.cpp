// https: the service's certificate is checked against the system's
// authorities or a CA file, and must name the URL's host.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "client/service.h"
#include "client/url.h"
#include "testing/temp_dir.h"

namespace vira::client {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using vira::testing::TempDir;

// A self-signed certificate for the name "localhost" only, and its key.
struct Certificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

  // Signing comes last because the signature covers the fields and extensions set before it.
  Certificate() {
    X509* x = cert.get();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The start lies a minute in the past, so the certificate is already valid when the first
    // handshake checks it; it expires after an hour.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // The issuer equals the subject, as a self-signed certificate needs, so a CA file holding this
    // one certificate completes the chain.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // The client's host check reads the alternative name, and CA:TRUE lets the certificate act as
    // its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, {NID_basic_constraints, "CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here must still be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key.get(), EVP_sha256());
  }

  // Writes the certificate without its key. A failed assertion returns from this function only, so
  // the calling test would run on.
  void WritePEM(const std::string& path) const {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    PEM_write_bio_X509(bio, cert.get());
    BIO_free(bio);
  }
};

// Answers every request that gets through the handshake with an empty
// release list, one request per connection.
class TLSServer {
 public:
  explicit TLSServer(const Certificate& c) {
    SSL_CTX_use_certificate(context_.native_handle(), c.cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), c.key.get());
    // The thread starts last, when the context already holds the certificate and key that run()
    // needs.
    thread_ = std::thread([this] { run(); });
  }
  ~TLSServer() {
    // The flag must be set before the poke: the accept that it wakes then sees the flag and
    // returns, and join can finish.
    stopping_ = true;
    net::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void run() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ssl::stream<tcp::socket&> stream(socket, context_);
      stream.handshake(ssl::stream_base::server, ec);
      // A client that refuses the certificate ends its connection here; the loop goes on because
      // one server serves all the cases.
      if (ec) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) continue;
      http::response<http::string_body> response{http::status::ok, 11};
      response.body() = R"({"code":0,"msg":"","data":{"currentReleaseId":null,"releases":[]}})";
      response.keep_alive(false);
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  net::io_context io_;
  // Port 0 lets the system choose a free port, which port() reads back. The acceptor listens from
  // construction on, so a client may connect before run() reaches accept.
  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  ssl::context context_{ssl::context::tls_server};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(TLSTest, CertificateCheckedAgainstAuthoritiesAndHost) {
  Certificate cert;
  TempDir dir;
  cert.WritePEM(dir / "ca.pem");
  TLSServer server(cert);
  const struct {
    const char* name;
    std::string host;
    std::string ca_file;
    std::string error;  // empty: the call succeeds; else a part of the message
  } cases[] = {
      {"trusted CA file, the certificate's name", "localhost", dir / "ca.pem", ""},
      {"system authorities only", "localhost", "", "TLS handshake: certificate verify failed"},
      {"a name the certificate does not hold", "127.0.0.1", dir / "ca.pem", "TLS handshake: certificate verify failed"},
      {"CA file missing", "localhost", dir / "missing.pem", "load CA file " + (dir / "missing.pem") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = ParseURL("https://" + c.host + ":" + server.port());
    ASSERT_TRUE(url) << url.error().message();
    // A CA file that cannot be loaded is reported by ListReleases below, not by the constructor.
    Service service(*url, "t", {c.ca_file});
    auto list = service.ListReleases(Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_TRUE(list->Releases.empty());
    } else {
      ASSERT_FALSE(list);
      EXPECT_NE(list.error().message().find(c.error), std::string::npos) << list.error().message();
    }
  }
}

}  // namespace
}  // namespace vira::client

/*
 * Runs a handler in memory and shows the test what it did. Serve turns a TestRequest into an
 * http::Request, calls the handler with a RecordingWriter and returns what was recorded, while
 * LogCapture parses the log lines back into objects. The fakes record some of their calls and
 * answer through a hook if the test set one, otherwise with a fixed default. Fixture joins the
 * fakes and the log into a fresh handler for each Build, so the state of the fakes carries over
 * from one request to the next.
 */
#include "api_test_util.h"

#include <stdexcept>

#include "base/timefmt.h"

namespace vira::api::testing {

// id_digit is repeated 32 times, so it must be a single lowercase hexadecimal digit for the ID to
// have the valid form.
token::Token MakeToken(std::string id_digit, std::string name, const token::Permission& permission) {
  std::string id = "tok_";
  for (int i = 0; i < 32; ++i) id += id_digit;
  return token::Token{id, std::move(name), permission, *ParseRFC3339UTC("2026-01-02T03:04:05Z"), std::nullopt};
}

void RecordingWriter::WriteHeader(int s) {
  // Counted before the early return, so that a test can detect a handler that sends the status
  // twice. The first status wins, and the headers are copied at that moment; later changes to
  // Header() do not show in sent_headers.
  ++write_header_calls;
  if (status != 0) return;
  status = s;
  sent_headers = header_;
}

Result<void> RecordingWriter::Write(std::string_view data) {
  // The implicit 200 comes before the throw, so a failing write always happens with a status
  // already sent, and the body stays as it was.
  if (status == 0) WriteHeader(200);
  if (throw_on_write) throw std::runtime_error("connection exploded");
  body.append(data);
  return Ok();
}

json::object Response::Envelope() const {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "body is not a JSON object: " << body;
    // A substitute with all three members lets Code, Msg and Data go on without throwing after the
    // failure has been recorded.
    return json::object{{"code", -1}, {"msg", ""}, {"data", json::object{}}};
  }
  return v.as_object();
}

// The fixed clock makes logged times predictable. out_ is declared before logger_, so it already
// exists when the logger is built on it.
LogCapture::LogCapture()
    : logger_(std::make_shared<logging::Logger>(out_, [] { return *ParseRFC3339UTC("2026-01-02T03:04:05Z"); })) {}

std::vector<json::object> LogCapture::Events() const {
  std::vector<json::object> events;
  std::string text = out_.str();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed still counts as an event; start then passes the end and the
    // loop stops. A line that is not JSON makes parse throw.
    if (end == std::string::npos) end = text.size();
    events.push_back(json::parse(text.substr(start, end - start)).as_object());
    start = end + 1;
  }
  return events;
}

std::vector<json::object> LogCapture::Events(std::string_view msg) const {
  std::vector<json::object> matching;
  for (auto& event : Events())
    if (event.at("msg").as_string() == msg) matching.push_back(event);
  return matching;
}

std::string S(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// No conversion takes place: a number held as unsigned or floating point also gives -1, which
// cannot be told from a real -1.
int64_t I(const json::value& v) { return v.is_int64() ? v.get_int64() : -1; }

std::vector<std::string> AttrNames(const json::object& event) {
  std::vector<std::string> names;
  for (const auto& member : event) {
    std::string_view key = member.key();
    if (key != "time" && key != "level" && key != "msg") names.emplace_back(key);
  }
  return names;
}

Response Serve(http::Handler& handler, const TestRequest& request) {
  StringReader body(request.body);
  http::Request r;
  r.method = request.method;
  r.target = request.path;
  r.path = request.path;
  for (const auto& [name, value] : request.headers) r.headers.Add(name, value);
  if (!request.bearer.empty()) r.headers.Add("Authorization", "Bearer " + request.bearer);
  r.chunked = request.chunked;
  // A declared length wins even for a chunked request. Otherwise the length is that of
  // request.body, also when body_reader replaces the stream, so a test with its own reader should
  // set declared_length or chunked unless that length suits it.
  if (request.declared_length) {
    r.content_length = request.declared_length;
  } else if (!request.chunked) {
    r.content_length = request.body.size();
  }
  r.body = request.body_reader ? request.body_reader : &body;
  r.remote_addr = "127.0.0.1:40000";

  RecordingWriter w;
  // Nothing is caught here, so an exception from the handler reaches the test. A handler that
  // sends nothing yields status 0.
  handler.ServeHTTP(w, r);
  return Response{w.status, w.write_header_calls, w.sent_headers, w.body};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[512];
  while (true) {
    VIRA_TRY(size_t n, r.Read(buf));
    // A read of zero bytes means the end. On a read error the bytes gathered so far are dropped
    // and only the error is returned.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// --- Fakes -----------------------------------------------------------------

Result<token::Token> FakeTokens::Authenticate(const Context&, std::string_view secret) {
  // Calls that fail are counted too. kRevokedSecret has no branch of its own: it gets the same
  // error as an unknown secret.
  ++authenticate_calls;
  if (authenticate_error) return Fail(*authenticate_error);
  if (secret == kAdminSecret) return kAdminToken;
  if (secret == kDeploySecret) return kDeployToken;
  return Fail(token::ErrTokenInvalidOrRevoked);
}

Result<std::vector<token::Token>> FakeTokens::List(const Context&) {
  if (list) return list();
  return std::vector<token::Token>{kAdminToken, kDeployToken};
}

Result<token::Revealed> FakeTokens::Reveal(const Context&, std::string_view id) {
  if (reveal) return reveal(id);
  return Fail(token::ErrTokenNotFound);
}

Result<release::ActivateResult> FakeReleases::Activate(const Context&, const std::string& id) {
  if (activate) return activate(id);
  return Fail(release::ErrReleaseNotFound);
}

Result<release::ListResult> FakeReleases::List(const Context&) {
  if (list) return list();
  return release::ListResult{};
}

Result<release::PublishResult> FakeReleases::Publish(const Context&, release::PublishRequest& request,
                                                     const token::Token& token, release::PublishOptions options) {
  // Recorded before the hook runs, so the options can be checked even when publishing fails, as it
  // does by default.
  publish_calls.push_back(options);
  if (publish) return publish(request, token);
  return Fail(Error("publish is not faked"));
}

Result<asset::HeadResult> FakeAssets::Head(const Context&, std::string_view key) {
  if (head) return head(key);
  return Fail(asset::ErrAssetNotFound);
}

Result<asset::PutResult> FakeAssets::Put(const Context&, std::string_view key, Reader* body) {
  ++put_calls;
  // The body is read to its end before the hook is called, and body must not be null. A hook
  // receives a read error as its argument and decides the outcome; without one, the error is
  // wrapped and returned.
  Result<std::string> bytes = ReadAll(*body);
  if (put) return put(key, std::move(bytes));
  if (!bytes) return Fail(Errorf("read asset upload: {}", bytes.error()));
  return asset::PutResult{std::string(key), static_cast<int64_t>(bytes->size()), true, "image/png"};
}

Result<release::GCResult> FakeMaintenance::GC(const Context&, bool dry_run) {
  gc_calls.push_back(dry_run);
  if (gc) return gc(dry_run);
  release::GCResult result;
  result.DryRun = dry_run;
  return result;
}

Result<asset::RepairResult> FakeMaintenance::Repair(const Context&, std::string_view key, Reader* body) {
  Result<std::string> bytes = ReadAll(*body);
  if (repair) return repair(key, std::move(bytes));
  if (!bytes) return Fail(Errorf("read asset repair upload: {}", bytes.error()));
  return asset::RepairResult{std::string(key), static_cast<int64_t>(bytes->size()), "image/png", true};
}

Fixture::Fixture() { options.Logger = log.logger(); }

std::shared_ptr<Handler> Fixture::Build() {
  // Works on a copy, so options stays unchanged and Build can be repeated. A no_ flag leaves that
  // service as options has it.
  HandlerOptions o = options;
  if (!no_tokens) o.Tokens = tokens;
  if (!no_releases) o.Releases = releases;
  if (!no_assets) o.Assets = assets;
  if (!no_maintenance) o.Maintenance = maintenance;
  return std::make_shared<Handler>(std::move(o));
}

}  // namespace vira::api::testing

/*
 * Turns what a handler sets and writes into one HTTP/1.x answer and hands the bytes to a send
 * callback. The handler fills the header, WriteHeader fixes status and header without sending, and
 * Write gathers the body until it outgrows a buffer or Finish is called. Commit then chooses how
 * the body is framed and whether the connection stays open, and sends the head with what was
 * gathered; later writes go straight out. The first failed send is remembered and returned by
 * later calls to Write and Finish.
 */
#include "http/internal/response.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"

namespace vira::http {

const Error ErrBodyNotAllowed = Error::Sentinel("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::Sentinel("http: wrote more than the declared Content-Length");

namespace internal {

namespace {

// Answers with these codes end at the blank line after the header; bytes sent after it would be
// taken for the next answer.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of the list, so NUL has to be excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Header values must not break the framing: line breaks and NUL become blanks.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

// from_chars skips no blanks and takes no plus sign, and the whole text must be used up: "12"
// gives 12, while "", "+12", "12 " and a number past 64 bits give nothing.
std::optional<uint64_t> ParseLength(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Each thread keeps the text of the last second it wrote: nearly every
// response of a busy second shares it.
const std::string& HttpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    last = now;
  }
  return text;
}

}  // namespace

// Looks through every field of that name, each a comma-separated list, and compares whole items:
// "close" is found in "upgrade, close" but not in "closed".
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : h.fields()) {
    if (!EqualFold(field, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// "close" wins over "keep-alive" when both are present. Without either, HTTP/1.1 stays open and
// HTTP/1.0 closes.
bool RequestAllowsKeepAlive(int version, const Headers& request_headers) {
  if (HasToken(request_headers, "Connection", "close")) return false;
  return version >= 11 || HasToken(request_headers, "Connection", "keep-alive");
}

// An empty text marks a code without a phrase here; Commit then writes a substitute.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// Gives a complete answer for requests refused before a Response exists. The length is taken after
// the detail is added: 400 with "too many Host headers" makes a body of 38 bytes.
std::string ErrorResponse(int status, std::string_view detail) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
}

// keep_alive is what the request allows; everything after this can only turn it off.
Response::Response(Send send, bool head, int version, bool keep_alive, KeepAliveCheck check, const Log& log)
    : send_(std::move(send)),
      head_(head),
      version_(version),
      keep_alive_(keep_alive),
      check_(std::move(check)),
      log_(log) {}

Headers& Response::Header() {
  if (status_ != 0 && !header_copied_) {
    // Copied once, so that a later call does not undo the handler's edits. Those edits no longer
    // reach the client.
    header_ = sent_header_;
    header_copied_ = true;
  }
  return header_;
}

void Response::WriteHeader(int status) {
  if (status_ != 0) {
    log_("http: superfluous response.WriteHeader call");
    return;
  }
  // A refused code leaves status_ at 0: a later valid call still counts, and without one Write or
  // Finish answers 200.
  if (status < 200 || status > 999) {
    log_(fmt::format("http: unsupported WriteHeader code {}", status));
    return;
  }
  status_ = status;
  // Moved, not copied: nearly every handler is done with its header here,
  // and the copy was a good part of a small answer's allocations. One that
  // asks for it again gets a copy then.
  sent_header_ = std::move(header_);
  header_ = Headers();
  // A Content-Length the handler set frames the body; one that does not
  // parse is dropped rather than sent.
  if (const size_t lengths = sent_header_.Count("Content-Length"); lengths != 0) {
    const std::string_view first = sent_header_.First("Content-Length");
    // Two Content-Length fields are refused even when they agree; Commit then frames the body as
    // if none had been set.
    auto n = lengths == 1 ? ParseLength(first) : std::nullopt;
    if (n) {
      declared_ = n;
    } else {
      log_(fmt::format("http: invalid Content-Length of {} sent", Quote(first)));
      sent_header_.Del("Content-Length");
    }
  }
}

Result<void> Response::Write(std::string_view data) {
  if (broken_) return Fail(*broken_);
  if (status_ == 0) WriteHeader(200);
  // An empty piece still fixes the status, but must not go further: written as a chunk, its size
  // of 0 would end the body.
  if (data.empty()) return Ok();
  if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
  // A piece that does not fit is refused whole. With 10 declared and 8 written, 3 more bytes fail,
  // written_ stays 8, and Finish closes the connection because the body fell short.
  if (declared_ && written_ + data.size() > *declared_) return Fail(ErrContentLength);
  written_ += data.size();
  // HEAD bytes are counted but not kept; Commit may need the count for Content-Length.
  if (head_) return Ok();
  if (!committed_) {
    buffer_.append(data);
    if (buffer_.size() > kBufferBytes) return Commit(false);
    return Ok();
  }
  // The size is in hexadecimal: 26 bytes go out as "1a", the data and a line break.
  if (chunked_) return Emit({fmt::format("{:x}\r\n", data.size()), data, "\r\n"});
  return Emit({data});
}

// Call it once, after the handler, and read keep_alive() only afterwards. HEAD, 204 and 304
// answers are exempt from the length check below, since they carry no body.
Result<void> Response::Finish() {
  if (broken_) return Fail(*broken_);
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    VIRA_CHECK(Commit(true));
  } else if (chunked_) {
    VIRA_CHECK(Emit({"0\r\n\r\n"}));
  }
  // A body shorter than its declared length leaves the client waiting for
  // bytes that never come: only closing the connection ends that.
  if (declared_ && !head_ && BodyAllowed(status_) && written_ < *declared_) keep_alive_ = false;
  return Ok();
}

Result<void> Response::Commit(bool handler_done) {
  committed_ = true;
  Headers& h = sent_header_;
  bool body_allowed = BodyAllowed(status_);
  // Framing is decided below, so a handler's own coding must not contradict it.
  h.Del("Transfer-Encoding");
  if (status_ == 204) {
    h.Del("Content-Length");
    declared_.reset();
  }
  // check_ comes last because it can be slow: once the handler is done, the one from ServeRequests
  // may read and drop the rest of the request body.
  bool keep = keep_alive_ && !HasToken(h, "Connection", "close") && check_(handler_done);
  if (body_allowed && !declared_) {
    if (handler_done) {
      // A HEAD answer tells the length a GET would have had, when known.
      if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(head_ ? written_ : buffer_.size()));
    } else if (!head_) {
      // HTTP/1.0 has no chunked coding: its clients read such a body to the
      // end of the connection.
      if (keep_alive_ && version_ >= 11) {
        // The condition looks at keep_alive_, not keep: a connection that check_ wants closed
        // still gets chunks, which show the client where the body ends.
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        keep = false;  // the end of the connection ends the body
      }
    }
  }
  // From here keep_alive() agrees with the Connection field being sent.
  keep_alive_ = keep;
  if (!keep) {
    h.Set("Connection", "close");
  } else if (version_ < 11) {
    h.Set("Connection", "keep-alive");  // an HTTP/1.0 client closes unless told otherwise
  }
  if (!h.Has("Date")) h.Add("Date", HttpDate());

  size_t size = 64;
  // The 4 covers the ": " and line break of each field.
  for (const auto& [name, value] : h.fields()) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  // Code 299, for example, gives "HTTP/1.1 299 status code 299".
  if (StatusText(status_).empty()) {
    fmt::format_to(std::back_inserter(head), "HTTP/1.1 {:03} status code {}\r\n", status_, status_);
  } else {
    fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
  }
  for (const auto& [name, value] : h.fields()) {
    if (!ValidFieldName(name)) {
      log_(fmt::format("http: invalid header field name {}", Quote(name)));
      continue;
    }
    head += name;
    head += ": ";
    AppendFieldValue(head, value);
    head += "\r\n";
  }
  head += "\r\n";

  std::string body = std::move(buffer_);
  buffer_.clear();
  // Head and body otherwise leave in a single send.
  if (head_ || !body_allowed || body.empty()) return Emit({head});
  if (chunked_) return Emit({head, fmt::format("{:x}\r\n", body.size()), body, "\r\n"});
  return Emit({head, body});
}

Result<void> Response::Emit(std::initializer_list<std::string_view> parts) {
  auto r = send_(parts);
  if (!r) {
    // Part of the answer may already be out, so nothing more can be sent in step and the
    // connection cannot be reused.
    broken_ = r.error();
    keep_alive_ = false;
  }
  return r;
}

}  // namespace internal
}  // namespace vira::http

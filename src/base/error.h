// The error value shared by every package.
//
// An Error is immutable and cheap to copy (one shared pointer). It carries its
// full message, optionally the cause it wraps, optionally the members of a
// joined error, and optionally one typed detail (a "kind", such as a limit
// error with its resource). Sentinels are Errors made once and compared by
// identity: Is(err, sentinel) and As<Kind>(err) see through every wrapping and
// every member of a joined error.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vira {

class Error {
 public:
  // A plain error with this message.
  explicit Error(std::string message);

  // A sentinel: a plain error whose identity is what callers compare.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose message is `message` and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);

  // An error carrying a typed detail. The detail is found by As<T>.
  template <class T>
  static Error Kind(T detail, std::string message, const Error* cause = nullptr) {
    auto rep = std::make_shared<Rep>();
    rep->message = std::move(message);
    if (cause) rep->cause = cause->rep_;
    rep->detail = std::make_shared<const T>(std::move(detail));
    rep->detail_type = &typeid(T);
    return Error(std::move(rep));
  }

  // Errors joined into one; each message stands on its own line.
  // `errors` must not be empty.
  static Error Join(std::vector<Error> errors);

  const std::string& message() const { return rep_->message; }

  // The wrapped cause, or null.
  std::shared_ptr<const Error> cause() const;

  // The members of a joined error (empty for any other error).
  std::vector<Error> joined() const;

  // True when both values are the same error (not merely the same text).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  template <class T>
  const T* detail() const {
    if (rep_->detail_type && *rep_->detail_type == typeid(T)) return static_cast<const T*>(rep_->detail.get());
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::vector<std::shared_ptr<const Rep>> joined;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  template <class Visit>
  friend bool WalkError(const Error& err, Visit&& visit);

  std::shared_ptr<const Rep> rep_;
};

// The message followed by the message of each cause that it does not
// already contain (a kind with a fixed text keeps what went wrong underneath
// as its cause), joined by ": ". For operators' logs, not for clients.
std::string ErrorChainText(const Error& err);

// std::expected with vira's Error, and [[nodiscard]]: a failure that nobody
// looks at is a bug, so ignoring a Result takes an explicit (void) cast.
// Everything else is std::expected's; it converts to and from it freely.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Calls visit on err, then on its cause chain and on every member of a joined
// error, depth first. Stops and returns true as soon as visit returns true.
template <class Visit>
bool WalkError(const Error& err, Visit&& visit) {
  if (visit(err)) return true;
  if (err.rep_->cause && WalkError(Error(err.rep_->cause), visit)) return true;
  for (const auto& member : err.rep_->joined)
    if (WalkError(Error(member), visit)) return true;
  return false;
}

// True when err is target or wraps it anywhere.
bool Is(const Error& err, const Error& target);

// The first detail of kind T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  WalkError(err, [&](const Error& e) {
    found = e.detail<T>();
    return found != nullptr;
  });
  return found;
}

// The Error among a formatting call's arguments that becomes the cause.
namespace internal {
inline const Error* FirstError() { return nullptr; }
template <class A, class... Rest>
const Error* FirstError(const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    return &a;
  } else {
    return FirstError(rest...);
  }
}
}  // namespace internal

// Formats a message with fmt. When an argument is an Error, it is printed as
// its message and the first such argument becomes the cause ("%w" wrapping).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (const Error* cause = internal::FirstError(args...)) return Error::Wrap(std::move(message), *cause);
  return Error(std::move(message));
}

// Shorthand for returning a failed Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

// An all-is-well Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace vira

// Errors format as their message ("%v").
template <>
struct fmt::formatter<vira::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vira::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

// VIRA_TRY(decl, expr): evaluates expr (a Result); on failure returns its error
// from the enclosing function, otherwise declares `decl` from the value.
#define VIRA_CONCAT_INNER(a, b) a##b
#define VIRA_CONCAT(a, b) VIRA_CONCAT_INNER(a, b)
#define VIRA_TRY(decl, expr) VIRA_TRY_IMPL(VIRA_CONCAT(vira_try_, __LINE__), decl, expr)
#define VIRA_TRY_IMPL(tmp, decl, expr)                                     \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected<::vira::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)

// VIRA_CHECK(expr): evaluates a Result<void>; on failure returns its error.
#define VIRA_CHECK(expr)                                                           \
  do {                                                                             \
    if (auto vira_check_result = (expr); !vira_check_result)                       \
      return std::unexpected<::vira::Error>(std::move(vira_check_result).error()); \
  } while (0)

// gMock matchers for Result, and printers that show an error with everything
// beneath it, so that a failed expectation says why the call failed:
//
//   EXPECT_THAT(store.Put(...), IsOk());
//   EXPECT_THAT(SaveEnvToken(...), HasError(ErrTargetTokenAlreadyExists));
//   EXPECT_THAT(Extract(...), HasErrorKind<LimitError>(Field(&LimitError::Resource, "entries")));
//   EXPECT_THAT(Load(...), HasErrorMessage("env file /x must not be a symbolic link"));
//
// They take Result<void> and Result<T> alike. Include this header in every
// test file that prints a Result or an Error, so that all of them print the
// same way.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vira {
namespace testing {

namespace internal {

inline void AppendBeneath(const Error& err, const std::string& indent, std::string& out) {
  for (const Error& member : err.joined()) {
    out += "\n" + indent + "joined: " + member.message();
    AppendBeneath(member, indent + "  ", out);
  }
  if (auto cause = err.cause()) {
    out += "\n" + indent + "caused by: " + cause->message();
    AppendBeneath(*cause, indent, out);
  }
}

}  // namespace internal

// err's message, then one line for every error it wraps ("caused by: ") and
// every member it joins ("joined: ", indented below it).
inline std::string DescribeError(const Error& err) {
  std::string out = err.message();
  internal::AppendBeneath(err, "  ", out);
  return out;
}

namespace internal {

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener*) const {
    return r.has_value();  // the printed value shows the error
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class HasErrorMatcher {
 public:
  explicit HasErrorMatcher(Error sentinel) : sentinel_(std::move(sentinel)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return false;
    if (Is(r.error(), sentinel_)) return true;
    *listener << "whose error neither is nor wraps the expected one";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with \"" << sentinel_.message() << "\" in its chain"; }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds, or fails without \"" << sentinel_.message() << "\" in its chain";
  }

 private:
  Error sentinel_;
};

template <class Kind>
class HasErrorKindMatcher {
 public:
  explicit HasErrorKindMatcher(::testing::Matcher<const Kind&> detail) : detail_(std::move(detail)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return false;
    const Kind* kind = As<Kind>(r.error());
    if (kind == nullptr) {
      *listener << "whose error carries no detail of the expected kind";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    if (detail_.MatchAndExplain(*kind, &inner)) return true;
    *listener << "whose detail of the expected kind does not match";
    if (!inner.str().empty()) *listener << ": " << inner.str();
    return false;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with an error whose detail of the expected kind ";
    detail_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds, or fails without a detail of the expected kind that ";
    detail_.DescribeTo(os);
  }

 private:
  ::testing::Matcher<const Kind&> detail_;
};

class HasErrorMessageMatcher {
 public:
  explicit HasErrorMessageMatcher(::testing::Matcher<const std::string&> message) : message_(std::move(message)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return false;
    ::testing::StringMatchResultListener inner;
    if (message_.MatchAndExplain(r.error().message(), &inner)) return true;
    if (!inner.str().empty()) *listener << "whose message " << inner.str();
    return false;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with a message that ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds, or fails with a message that ";
    message_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> message_;
};

}  // namespace internal

// The call succeeded.
inline auto IsOk() { return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher()); }

// The call failed with sentinel, or with an error wrapping or joining it
// anywhere (vira::Is).
inline auto HasError(Error sentinel) {
  return ::testing::MakePolymorphicMatcher(internal::HasErrorMatcher(std::move(sentinel)));
}

// The call failed with an error that carries a detail of type Kind anywhere
// in its chain (vira::As), one that detail matches.
template <class Kind>
auto HasErrorKind(::testing::Matcher<const Kind&> detail = ::testing::A<const Kind&>()) {
  return ::testing::MakePolymorphicMatcher(internal::HasErrorKindMatcher<Kind>(std::move(detail)));
}

// The call failed, and the whole message of its error matches message (a
// string, or a matcher such as StartsWith).
inline auto HasErrorMessage(::testing::Matcher<const std::string&> message) {
  return ::testing::MakePolymorphicMatcher(internal::HasErrorMessageMatcher(std::move(message)));
}

}  // namespace testing

// How gtest prints an Error and a Result: the error with every error beneath
// it, a value as gtest prints the value.
inline void PrintTo(const Error& err, std::ostream* os) { *os << testing::DescribeError(err); }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) {
    *os << "failed: " << testing::DescribeError(r.error());
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok: " << ::testing::PrintToString(*r);
  }
}

}  // namespace vira

// The Result matchers of tests/testing/matchers.h: what they accept, and that
// a failed expectation shows the whole error chain.
#include "testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace vira {
namespace {

using ::testing::AllOf;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vira::testing::DescribeError;
using vira::testing::HasError;
using vira::testing::HasErrorKind;
using vira::testing::HasErrorMessage;
using vira::testing::IsOk;

// A typed detail with one field, so that the kind matcher can be tried both on the type alone and
// with a matcher for its content.
struct QuotaKind {
  std::string resource;
};

// Shared constants, because a sentinel is recognised by identity: building another with the same
// text would not match. kBusy is put into no error here and stands for the one that is absent.
const Error kMissing = Error::Sentinel("thing not found");
const Error kBusy = Error::Sentinel("thing busy");

// load x: decode: thing not found, with the sentinel two levels down.
Error Wrapped() { return Errorf("load x: {}", Errorf("decode: {}", kMissing)); }
// The detail lies one level below the outer message, so the matcher has to search the chain to
// find it.
Error Quota() { return Errorf("store: {}", Error::Kind(QuotaKind{"pages"}, "too many pages")); }

// One helper for each shape of Result, since Result<void> has no value to hold or print.
Result<int> FailsInt(Error err) { return Fail(std::move(err)); }
Result<void> FailsVoid(Error err) { return Fail(std::move(err)); }

TEST(ResultMatchers, AcceptAndRefuse) {
  EXPECT_THAT(Result<void>(), IsOk());
  EXPECT_THAT(Result<int>(3), IsOk());
  EXPECT_THAT(FailsVoid(Wrapped()), Not(IsOk()));
  EXPECT_THAT(FailsInt(Wrapped()), Not(IsOk()));

  // Sentinels are found through wraps and joins, by identity.
  EXPECT_THAT(FailsVoid(Wrapped()), HasError(kMissing));
  EXPECT_THAT(FailsInt(Error::Join({Error("first"), Wrapped()})), HasError(kMissing));
  EXPECT_THAT(FailsInt(Wrapped()), Not(HasError(kBusy)));
  // The same words in a new error are not the sentinel.
  EXPECT_THAT(FailsInt(Error("thing not found")), Not(HasError(kMissing)));
  // A success matches none of the error matchers, so the negated form accepts it. Not(HasError(x))
  // therefore does not prove that a call failed.
  EXPECT_THAT(Result<int>(3), Not(HasError(kMissing)));
  EXPECT_THAT(Result<void>(), Not(HasError(kMissing)));

  EXPECT_THAT(FailsInt(Quota()), HasErrorKind<QuotaKind>());
  EXPECT_THAT(FailsVoid(Quota()), HasErrorKind<QuotaKind>(Field(&QuotaKind::resource, "pages")));
  // The kind is there but its field differs; on the next line the kind itself is absent. Both are
  // refused, with different explanations further down.
  EXPECT_THAT(FailsVoid(Quota()), Not(HasErrorKind<QuotaKind>(Field(&QuotaKind::resource, "files"))));
  EXPECT_THAT(FailsVoid(Wrapped()), Not(HasErrorKind<QuotaKind>()));
  EXPECT_THAT(Result<int>(3), Not(HasErrorKind<QuotaKind>()));

  EXPECT_THAT(FailsInt(Wrapped()), HasErrorMessage("load x: decode: thing not found"));
  EXPECT_THAT(FailsVoid(Wrapped()), HasErrorMessage(StartsWith("load x: ")));
  // The whole outer message is compared, so the text of an inner level alone does not match.
  EXPECT_THAT(FailsVoid(Wrapped()), Not(HasErrorMessage("thing not found")));
  // Even the wildcard refuses a success, which has no message to offer it.
  EXPECT_THAT(Result<void>(), Not(HasErrorMessage(::testing::_)));
}

TEST(ResultMatchers, DescribeErrorShowsEveryLevel) {
  // Without a cause there is one line and no newline after it.
  EXPECT_EQ(DescribeError(Error("plain")), "plain");
  // Each level prints its full message, which repeats the text of the levels below. Causes in one
  // chain share the same indent.
  EXPECT_EQ(DescribeError(Wrapped()),
            "load x: decode: thing not found\n"
            "  caused by: decode: thing not found\n"
            "  caused by: thing not found");
  // The first two lines are the join's own message, which contains a newline. Each branch then
  // follows as "joined", with its causes indented two further.
  EXPECT_EQ(DescribeError(Error::Join({Error("first"), Wrapped()})),
            "first\nload x: decode: thing not found\n"
            "  joined: first\n"
            "  joined: load x: decode: thing not found\n"
            "    caused by: decode: thing not found\n"
            "    caused by: thing not found");
}

// The text of a failed expectation names the call's whole error chain, for
// Result<void> and Result<T> alike.
TEST(ResultMatchers, FailureTextShowsTheChain) {
  // The macro passes if the inner expectation fails exactly once, without being fatal, and its
  // text contains the given part. The part may therefore start in the middle, as in the next
  // check.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailsVoid(Wrapped()), IsOk()),
                          "Expected: succeeds\n  Actual: failed: load x: decode: thing not found\n"
                          "  caused by: decode: thing not found\n  caused by: thing not found");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailsInt(Wrapped()), IsOk()),
                          "failed: load x: decode: thing not found\n"
                          "  caused by: decode: thing not found\n  caused by: thing not found");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailsInt(Wrapped()), HasError(kBusy)),
                          "Expected: fails with \"thing busy\" in its chain\n"
                          "  Actual: failed: load x: decode: thing not found\n"
                          "  caused by: decode: thing not found\n  caused by: thing not found");
  // Repeats the expectation above because each use of the macro checks one piece of text; this one
  // is the explanation of the mismatch.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailsInt(Wrapped()), HasError(kBusy)),
                          "whose error neither is nor wraps the expected one");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailsVoid(Wrapped()), HasErrorKind<QuotaKind>()),
                          "whose error carries no detail of the expected kind");
  EXPECT_NONFATAL_FAILURE(
      EXPECT_THAT(FailsVoid(Quota()), HasErrorKind<QuotaKind>(Field(&QuotaKind::resource, "files"))),
      "whose detail of the expected kind does not match");
  // The wanted text belongs to the innermost level, and the printed chain shows where it sits.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(FailsInt(Wrapped()), HasErrorMessage("thing not found")),
                          "caused by: thing not found");
  // A success prints its value.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<int>(42), HasError(kMissing)), "Actual: ok: 42");
  // Without a value there is nothing to print after "ok".
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<void>(), HasErrorMessage(HasSubstr("x"))), "Actual: ok");
  // No result can satisfy both halves, which forces a failure on a success and so shows how its
  // value is printed.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<int>(7), AllOf(IsOk(), Not(IsOk()))), "Actual: ok: 7");
}

}  // namespace
}  // namespace vira

// BZDELTA_TRY and BZDELTA_ASSIGN_OR_RETURN as a caller of <bzdelta/result.h>
// writes them: outside namespace bzdelta, on bzdelta's results and on a
// result type of the caller's own.
#include <bzdelta/result.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace caller {

using bzdelta::Err;
using bzdelta::IoError;
using bzdelta::IoErrorKind;
using bzdelta::IoResult;
using bzdelta::Result;

IoResult<int> number(bool ok, int value) {
  if (!ok) return Err(IoError::with_message(IoErrorKind::kInvalidInput, "no number"));
  return value;
}

IoResult<void> step(bool ok, int* steps) {
  if (!ok) return Err(IoError::kind_only(IoErrorKind::kNotFound));
  ++*steps;
  return {};
}

IoResult<int> sum_of_two(bool first, bool second) {
  BZDELTA_ASSIGN_OR_RETURN(const int a, number(first, 1));
  BZDELTA_ASSIGN_OR_RETURN(const int b, number(second, 2));
  return a + b;
}

IoResult<int> after_steps(bool first, bool second, int* steps) {
  BZDELTA_TRY(step(first, steps));
  BZDELTA_TRY(step(second, steps));
  return *steps;
}

TEST(ResultMacros, AssignOrReturnGivesTheValueOrTheFirstError) {
  const IoResult<int> both = sum_of_two(true, true);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value(), 3);
  const IoResult<int> first = sum_of_two(false, false);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().display(), "no number");
  const IoResult<int> second = sum_of_two(true, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "no number");
}

TEST(ResultMacros, TryGoesOnOrReturnsTheError) {
  int steps = 0;
  const IoResult<int> both = after_steps(true, true, &steps);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value(), 2);
  steps = 0;
  const IoResult<int> stopped = after_steps(true, false, &steps);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::kNotFound);
  EXPECT_EQ(steps, 1);
}

// The value is moved out, so a move-only one can be taken.
IoResult<std::unique_ptr<int>> boxed(int value) { return std::make_unique<int>(value); }

IoResult<int> unboxed(int value) {
  BZDELTA_ASSIGN_OR_RETURN(auto box, boxed(value));
  return *box;
}

TEST(ResultMacros, AssignOrReturnMovesAMoveOnlyValue) {
  const IoResult<int> r = unboxed(7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 7);
}

// An error type of the caller's own that can be made from an IoError: the
// failed IoResult converts into the caller's Result.
struct Failure {
  explicit Failure(IoError e) : text("failed: " + e.display()) {}
  std::string text;
};

Result<std::string, Failure> named(bool ok) {
  BZDELTA_ASSIGN_OR_RETURN(const int n, number(ok, 5));
  return std::to_string(n);
}

TEST(ResultMacros, ForwardedErrorConvertsToTheCallersErrorType) {
  const auto good = named(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "5");
  const auto bad = named(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "failed: no number");
}

// A result type of the caller's own takes part through its forwarded_error.
struct Maybe {
  std::optional<int> held;
  explicit operator bool() const { return held.has_value(); }
  int value() && { return *held; }
};
struct NoValue {};
NoValue forwarded_error(Maybe&&) { return {}; }

struct Outcome {
  Outcome(int v) : value(v) {}
  Outcome(NoValue) {}
  std::optional<int> value;
};

Outcome doubled(Maybe m) {
  BZDELTA_ASSIGN_OR_RETURN(const int v, std::move(m));
  return 2 * v;
}

Outcome checked(Maybe m) {
  BZDELTA_TRY(std::move(m));
  return 1;
}

TEST(ResultMacros, AResultTypeOfItsOwnForwardsThroughItsOverload) {
  EXPECT_EQ(doubled(Maybe{4}).value, 8);
  EXPECT_FALSE(doubled(Maybe{}).value.has_value());
  EXPECT_EQ(checked(Maybe{4}).value, 1);
  EXPECT_FALSE(checked(Maybe{}).value.has_value());
}

}  // namespace caller

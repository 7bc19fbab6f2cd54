/*
 * Exercises the Result type and its Error: early return through QX_TRY, chaining of steps,
 * recovery from errors and the layering of context. Small functions that fail on demand supply the
 * results, and counters or lists record which steps ran, because skipping a step matters as much
 * as the value that comes out.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quilnex::util {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(Error(ErrorKind::Malformed, std::string("not a digit: ") + c));
  return c - '0';
}

// Two digits through QX_TRY: the first failure leaves at once, with its own kind and words.
Result<int> parse_two(const char* s, std::vector<char>* tried) {
  // Noted before the digit is parsed, so the list also shows the one that failed: "x2" leaves only
  // x, "4y" leaves both.
  tried->push_back(s[0]);
  const int tens = QX_TRY(parse_digit(s[0]));
  tried->push_back(s[1]);
  return tens * 10 + QX_TRY(parse_digit(s[1]));
}

Result<void> check(bool fine) {
  if (!fine) return unexpected(Error(ErrorKind::Busy, "database is locked"));
  return {};
}

Result<int> after_check(bool fine, int* reached) {
  // Context is attached before QX_TRY looks at the result, so the error that leaves here already
  // carries it. On failure the counter below is not touched.
  QX_TRY(check(fine).context("Failed to insert history"));
  ++*reached;
  return 7;
}

TEST(ResultTry, PassesTheFirstFailureOnAndOtherwiseGivesTheValue) {
  struct Case {
    const char* text;
    bool ok;
    int value;
    std::vector<char> tried;
    const char* error;
  };
  const Case cases[] = {
      {"42", true, 42, {'4', '2'}, ""},
      {"x2", false, 0, {'x'}, "not a digit: x"},
      {"4y", false, 0, {'4', 'y'}, "not a digit: y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> tried;
    auto r = parse_two(c.text, &tried);
    EXPECT_EQ(tried, c.tried);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::Malformed);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ResultTry, AVoidResultIsCheckedAndItsContextKept) {
  int reached = 0;
  auto fine = after_check(true, &reached);
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(*fine, 7);
  EXPECT_EQ(reached, 1);

  auto locked = after_check(false, &reached);
  ASSERT_FALSE(locked.ok());
  // Still 1 from the first call: the failed check returned before the increment.
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(locked.error().is(ErrorKind::Busy));
  EXPECT_EQ(locked.error().what(), "database is locked");
  EXPECT_EQ(locked.error().text(), "Failed to insert history: database is locked");
}

TEST(ResultTry, MovesAValueThatCannotBeCopied) {
  auto make = [](bool fine) -> Result<std::unique_ptr<int>> {
    if (!fine) return unexpected(Error(ErrorKind::NotFound, "gone"));
    return std::make_unique<int>(5);
  };
  auto use = [&](bool fine) -> Result<int> {
    // The pointer has to be moved out of the temporary result. On failure only the error crosses
    // over, since the two functions return different Result types.
    std::unique_ptr<int> p = QX_TRY(make(fine));
    return *p + 1;
  };
  EXPECT_EQ(*use(true), 6);
  EXPECT_EQ(use(false).error().kind(), ErrorKind::NotFound);
}

TEST(ResultChain, AndThenAndTransformRunOnlyOnAValue) {
  int calls = 0;
  auto twice = [&](int v) -> Result<int> {
    ++calls;
    return v * 2;
  };
  auto name = [&](int v) {
    ++calls;
    return std::to_string(v);
  };

  // The function given to and_then returns a Result and may fail; the one given to transform
  // returns a plain value that gets wrapped. Here 4 becomes 8 and then "8", in two calls.
  Result<std::string> good = parse_digit('4').and_then(twice).transform(name);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "8");
  EXPECT_EQ(calls, 2);

  Result<std::string> bad = parse_digit('z').and_then(twice).transform(name);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(bad.error().text(), "not a digit: z");

  // A step that fails ends the chain with its own error.
  auto refuse = [](int) -> Result<int> { return unexpected(Error(ErrorKind::Refused, "no")); };
  auto refused = parse_digit('3').and_then(refuse).transform(name);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
  // The count stays at 2 because refuse does not count itself and name is skipped after it.
  EXPECT_EQ(calls, 2);

  // On an lvalue the value stays where it was.
  const Result<int> kept = parse_digit('6');
  EXPECT_EQ(*kept.transform([](int v) { return v + 1; }), 7);
  EXPECT_EQ(*kept.and_then(twice), 12);
  EXPECT_EQ(*kept, 6);

  // A transform to nothing gives a Result<void>.
  int seen = 0;
  Result<void> done = parse_digit('9').transform([&](int v) { seen = v; });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(seen, 9);
}

TEST(ResultChain, OrElseAndTransformErrorRunOnlyOnAnError) {
  // Handles one kind of error and hands any other back unchanged, so or_else can recover
  // selectively: Busy becomes 0, Io stays Io.
  auto busy_is_zero = [](Error e) -> Result<int> {
    if (e.is(ErrorKind::Busy)) return 0;
    return unexpected(std::move(e));
  };
  auto locked = [](bool busy) -> Result<int> {
    return unexpected(Error(busy ? ErrorKind::Busy : ErrorKind::Io, "x"));
  };
  EXPECT_EQ(*locked(true).or_else(busy_is_zero), 0);
  EXPECT_EQ(locked(false).or_else(busy_is_zero).error().kind(), ErrorKind::Io);
  EXPECT_EQ(*parse_digit('2').or_else(busy_is_zero), 2);

  // The error type changes from Error to std::string, and a result holding a value must take on
  // the new type as well, its value intact.
  Result<int, std::string> words = locked(true).transform_error([](const Error& e) { return e.text(); });
  EXPECT_EQ(words.error(), "x");
  Result<int, std::string> value = parse_digit('1').transform_error([](const Error& e) { return e.text(); });
  EXPECT_EQ(*value, 1);

  Result<void> failed = check(false);
  bool recovered = false;
  Result<void> after = std::move(failed).or_else([&](Error) -> Result<void> {
    recovered = true;
    return {};
  });
  EXPECT_TRUE(after.ok());
  EXPECT_TRUE(recovered);
  EXPECT_EQ(check(false).transform_error([](Error e) { return kind_name(e.kind()); }).error(), "busy");
  int then = 0;
  EXPECT_TRUE(check(true).and_then([&]() -> Result<void> { ++then; return {}; }).ok());
  EXPECT_EQ(check(false).and_then([&]() -> Result<void> { ++then; return {}; }).error().what(), "database is locked");
  // Only the successful check ran its step; for a Result<void> that step takes no argument.
  EXPECT_EQ(then, 1);
}

TEST(ErrorText, LayersOfContextReadOutermostFirst) {
  Error e(ErrorKind::Io, "disk full");
  EXPECT_EQ(e.text(), "disk full");
  e.context("Failed to write settings").context("Saving");
  EXPECT_EQ(e.text(), "Saving: Failed to write settings: disk full");
  EXPECT_EQ(e.what(), "disk full");
  // Layers are stored in the order they were added, innermost first, and text() reads them
  // backwards, ahead of the original message, which what() gives alone.
  EXPECT_EQ(e.layers(), (std::vector<std::string>{"Failed to write settings", "Saving"}));
  EXPECT_EQ(Result<int>(unexpected(Error(ErrorKind::TimedOut, "late"))).context("Waiting").error().text(),
            "Waiting: late");
  // Adding context to a result that holds a value leaves the value as it was.
  EXPECT_EQ(*Result<int>(3).context("Unused"), 3);
}

}  // namespace
}  // namespace quilnex::util

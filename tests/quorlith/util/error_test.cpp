/*
 * Checks that an error gathers context from the inside out and that the propagation macros hand it
 * to the caller intact. read_thing() is the common source of success and failure, and add_things()
 * records in steps how far it got.
 */
#include "quorlith/util/error.h"

#include <gtest/gtest.h>

namespace quorlith {
namespace {

Result<int> read_thing(bool ok) {
  if (!ok) return fail("{} does not exist", "/x");
  return 7;
}

TEST(Error, ChainIsOuterFirstJoinedByColon) {
  auto r = with_contextf(read_thing(false), "reading {}", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading /x");
  EXPECT_EQ(r.error().chain(), "reading /x: /x does not exist");
  auto outer = with_context(std::move(r), "loading");
  EXPECT_EQ(outer.error().chain(), "loading: reading /x: /x does not exist");
  // Two contexts and the original failure, kept as separate messages.
  EXPECT_EQ(outer.error().messages().size(), 3u);
}

TEST(Error, ContextLeavesSuccessAlone) {
  auto r = with_context(read_thing(true), "never shown");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(Error, ErrnoErrorNamesTheOperation) {
  // rfind() from position 0 is a prefix test; the system's own text after it is left open.
  EXPECT_EQ(errno_error("opening /nope", ENOENT).message().rfind("opening /nope: ", 0), 0u);
}

// The propagation macros: the first failure returns with its whole chain; values land where named.
Result<int> add_things(bool first_ok, bool second_ok, std::vector<std::string>& steps) {
  // The macro is used both ways: here it declares a new variable, below it assigns to an existing
  // one.
  QUORLITH_ASSIGN_OR_RETURN(const int first, with_context(read_thing(first_ok), "first"));
  steps.push_back("first");
  int second = 0;
  QUORLITH_ASSIGN_OR_RETURN(second, with_context(read_thing(second_ok), "second"));
  steps.push_back("second");
  // A false second_ok has already returned above, so this only shows that success passes through.
  QUORLITH_TRY(second_ok ? Result<void>{} : fail("never reached"));
  return first + second;
}

TEST(Error, PropagationMacrosReturnTheFirstFailure) {
  std::vector<std::string> steps;
  EXPECT_EQ(add_things(true, true, steps).value(), 14);
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));
  steps.clear();
  auto failed = add_things(true, false, steps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "second: /x does not exist");
  EXPECT_EQ(steps, std::vector<std::string>{"first"});
  steps.clear();
  // message() gives the outermost context alone, unlike chain().
  EXPECT_EQ(add_things(false, true, steps).error().message(), "first");
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace quorlith

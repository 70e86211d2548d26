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
  EXPECT_EQ(outer.error().messages().size(), 3u);
}

TEST(Error, ContextLeavesSuccessAlone) {
  auto r = with_context(read_thing(true), "never shown");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(Error, ErrnoErrorNamesTheOperation) {
  EXPECT_EQ(errno_error("opening /nope", ENOENT).message().rfind("opening /nope: ", 0), 0u);
}

}  // namespace
}  // namespace quorlith

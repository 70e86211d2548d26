/*
 * Checks a table that pairs enum values with names, searched both ways, and the text it gives for
 * listing the accepted names.
 */
#include "quorlith/util/names.h"

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

enum class Color { Red, Green, Blue };

TEST(Names, BothWaysThroughOneTable) {
  constexpr auto kNames = name_table<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}});
  // Evaluated by the compiler, so this also proves that the table works in constant expressions.
  static_assert(kNames.name(Color::Green) == "green");
  for (Color c : {Color::Red, Color::Green, Color::Blue}) EXPECT_EQ(kNames.find(kNames.name(c)), c);
  // The match is exact: case, an empty name and a trailing space all count.
  EXPECT_FALSE(kNames.find("Red"));
  EXPECT_FALSE(kNames.find(""));
  EXPECT_FALSE(kNames.find("red "));
}

TEST(Names, ExpectedListsTheNames) {
  // The wording depends on the number of names: one stands alone, two are joined by "or", three
  // become a list.
  EXPECT_EQ(name_table<Color>({{Color::Red, "red"}}).expected(), "`red`");
  EXPECT_EQ(name_table<Color>({{Color::Red, "red"}, {Color::Blue, "blue"}}).expected(), "`red` or `blue`");
  EXPECT_EQ(name_table<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}}).expected(),
            "one of `red`, `green`, `blue`");
}

}  // namespace
}  // namespace quorlith::util

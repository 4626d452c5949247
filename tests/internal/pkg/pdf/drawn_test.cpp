#include "internal/pkg/pdf/drawn.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<const std::string> Bytes(size_t n, char c) {
  return std::make_shared<const std::string>(n, c);
}

// Kept documents stay within the budget: the least recently read go first, and one larger than
// the whole budget is never kept.
// The bytes kept under id, or none.
std::optional<std::string> Text(pdf::Drawn& drawn, const std::string& id) {
  return drawn.Find(id).transform([](const auto& bytes) { return *bytes; });
}

TEST(Drawn, KeepsTheMostRecentlyReadWithinItsBudget) {
  pdf::Drawn drawn(100);
  drawn.Keep("a", Bytes(40, 'a'));
  drawn.Keep("b", Bytes(40, 'b'));
  ASSERT_TRUE(drawn.Find("a").has_value());  // a is now the more recent
  drawn.Keep("c", Bytes(40, 'c'));           // over budget: b goes
  EXPECT_FALSE(drawn.Find("b").has_value());
  ASSERT_TRUE(drawn.Find("a").has_value());
  EXPECT_EQ(Text(drawn, "a"), std::string(40, 'a'));
  EXPECT_TRUE(drawn.Find("c").has_value());
  EXPECT_EQ(drawn.Bytes(), 80u);

  drawn.Keep("a", Bytes(10, 'x'));  // the same document drawn twice: the first stays
  EXPECT_EQ(Text(drawn, "a"), std::string(40, 'a'));
  drawn.Keep("huge", Bytes(101, 'h'));
  EXPECT_FALSE(drawn.Find("huge").has_value());
  EXPECT_EQ(drawn.Bytes(), 80u);
}

}  // namespace

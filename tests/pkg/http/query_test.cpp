/*
 * Checks query string lookup and the pagination parameters read from it.
 */
#include <gtest/gtest.h>

#include "internal/core/ports/requests.hpp"
#include "pkg/http/query.hpp"

namespace {

TEST(Query, FirstValueOfDecodedKeys) {
  EXPECT_EQ(http::QueryValue("search=red+mug%21&search=other", "search"), "red mug!");
  // A key without an equals sign is present with an empty value, unlike a missing key, which gives
  // nullopt.
  EXPECT_EQ(http::QueryValue("a=1&b", "b"), "");
  EXPECT_EQ(http::QueryValue("a=1", "b"), std::nullopt);
  // Malformed percent escapes stay as literal text.
  EXPECT_EQ(http::QueryValue("bad=%zz%4", "bad"), "%zz%4");
}

TEST(Query, PaginationParams) {
  // The first page wins over the later 9, and an empty page_size reads as 0 instead of failing.
  auto p = ports::PaginationParams::FromQuery(
      "page=2&page_size=&sort_by=name&sort_dir=asc&search=%25off&page=9");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->page, 2);
  EXPECT_EQ(p->page_size, 0);
  EXPECT_EQ(p->sort_by, "name");
  EXPECT_EQ(p->sort_dir, "asc");
  EXPECT_EQ(p->search, "%off");
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  for (const char* bad : {"page=abc", "page_size=1.5", "page=9223372036854775808", "page= 1"}) {
    EXPECT_FALSE(ports::PaginationParams::FromQuery(bad)) << bad;
  }
  EXPECT_EQ(ports::PaginationParams::FromQuery("page=abc").error().Text(),
            "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ports::PaginationParams::FromQuery("page=-5")->page, -5);
}

}  // namespace

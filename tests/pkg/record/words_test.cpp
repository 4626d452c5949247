// Closed enumerations: one description gives the words, their JSON, SQL and CSV forms, the
// request binding that refuses any other word, and the API document's list of them.
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "pkg/json/binder.hpp"
#include "pkg/record/json.hpp"
#include "pkg/record/schema.hpp"
#include "pkg/record/sql.hpp"
#include "tests/support/pg.hpp"

namespace {

// The words come from the enumerator names: the leading k is dropped and each later capital starts
// a new part, so kLightBlue gives light_blue.
enum class Shade : uint8_t { kLightBlue, kRed };
BOOST_DESCRIBE_ENUM(Shade, kLightBlue, kRed)
enum class Volume : uint8_t { kQuiet, kVeryLoud };
BOOST_DESCRIBE_ENUM(Volume, kQuiet, kVeryLoud)

}  // namespace

// This must stand outside the unnamed namespace, since a template can be specialised only from a
// namespace that encloses it, and before the first use of Volume's words, which would otherwise
// instantiate the general template.
template <>
struct record::Words<Volume> {
  static constexpr WordCase kCase = WordCase::kUpper;
};

namespace {

struct Paint {
  std::string id;
  Shade shade{};
  Volume volume{};
};
BOOST_DESCRIBE_STRUCT(Paint, (), (id, shade, volume))

TEST(ClosedEnum, WordsFollowTheEnumeratorsInTheirCase) {
  EXPECT_EQ(record::WordOf(Shade::kLightBlue), "light_blue");
  EXPECT_EQ(record::WordOf(Volume::kVeryLoud), "VERY_LOUD");
  EXPECT_EQ(record::FromWord<Shade>("red"), Shade::kRed);
  // Matching is exact: a different case, a trailing space or an empty string gives no value rather
  // than a nearest word or a default.
  for (const char* other : {"Red", "RED", "red ", "", "lightBlue"})
    EXPECT_FALSE(record::FromWord<Shade>(other).has_value()) << other;
  EXPECT_EQ(record::WordList<Volume>(), "QUIET, VERY_LOUD");
}

TEST(ClosedEnum, BindingTakesOnlyItsWords) {
  Paint p;
  ASSERT_TRUE(json::BindJSON(R"({"shade":"red","volume":"VERY_LOUD"})", p));
  EXPECT_EQ(p.shade, Shade::kRed);
  EXPECT_EQ(p.volume, Volume::kVeryLoud);
  const auto unknown = json::BindJSON(R"({"shade":"green"})", p);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), testing::HasSubstr("must be one of light_blue, red"));
  // 1 is the underlying value of kRed, but numbers are refused as well.
  EXPECT_FALSE(json::BindJSON(R"({"shade":1})", p));
}

TEST(ClosedEnum, JsonSchemaAndRowsCarryTheWords) {
  const Paint p{.id = "", .shade = Shade::kLightBlue, .volume = Volume::kVeryLoud};
  EXPECT_EQ(record::ToJSON(p), R"({"id":"","shade":"light_blue","volume":"VERY_LOUD"})");
  record::Schemas schemas;
  EXPECT_EQ(boost::json::serialize(schemas.Answer<Shade>()),
            R"({"type":"string","enum":["light_blue","red"]})");

  testing_support::TestDatabase db;
  db.Query(
      "CREATE TABLE paints (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), shade text, "
      "volume text)");
  // The id is empty, so the insert makes one and the column's default isn't used.
  db.Query("INSERT INTO paints " + record::InsertColumns<Paint>() + " VALUES " +
               record::InsertRow<Paint>(1),
           record::Params(p));
  // The columns are read as plain text first. The round trip below would also pass if numbers were
  // both written and read.
  const pg::Rows stored = db.Query("SELECT shade, volume FROM paints");
  EXPECT_EQ(stored.Text(0, 0), "light_blue");
  EXPECT_EQ(stored.Text(0, 1), "VERY_LOUD");
  const pg::Rows rows = db.Query("SELECT " + record::SelectList<Paint>() + " FROM paints");
  const Paint back = record::ReadRow<Paint>(rows, 0);
  EXPECT_EQ(back.shade, Shade::kLightBlue);
  EXPECT_EQ(back.volume, Volume::kVeryLoud);
}

}  // namespace

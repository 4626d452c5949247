/*
 * Checks that one struct description drives a record's JSON, its views, its SQL text and
 * parameters, and the rows read back from a table. Expected strings are written out in full, so a
 * change of member order, of an option flag or of a cast shows as a failed comparison. Static
 * assertions cover what must be caught while compiling, and one test goes through a real database
 * while the others work on values in memory. The final test covers the parser of rule strings that
 * request binding uses.
 */
#include <gtest/gtest.h>

#include "pkg/json/binder.hpp"
#include "pkg/record/json.hpp"
#include "pkg/record/sql.hpp"
#include "tests/support/pg.hpp"

namespace {

struct Inner {
  std::string label;
  money::Money cost;
  std::optional<timeutil::Time> at;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (label, cost, at))

// One record with each kind of member the description knows.
struct Sample {
  std::string id, secret, doc;
  int64_t count = 0;
  money::Money price;
  bool enabled = false;
  std::optional<std::string> parent;
  std::optional<std::vector<std::string>> tags;
  Inner inner;
  timeutil::Time created_at{};
  std::vector<Inner> children;
  // The flags act on separate outputs. kHidden keeps secret out of the JSON, yet it still has a
  // column and a parameter. kNotStored does the reverse for children, which is why eleven
  // described members give ten columns. A member not listed here has no flags.
  static constexpr record::Member kMembers[] = {
      {"secret", record::kHidden},
      {"doc", record::kRawJSON | record::kOmitEmpty},
      {"parent", record::kOmitEmpty},
      {"children", record::kNotStored | record::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Sample, (),
                      (id, secret, doc, count, price, enabled, parent, tags, inner, created_at,
                       children))

timeutil::Time At(int64_t secs) {
  return timeutil::Time(std::chrono::seconds(secs));
}

// Options that name a member the record lacks (a typo of "secret") are caught at compile time:
// the member would otherwise keep the defaults and show in every answer.
struct Misspelt {
  std::string secret;
  static constexpr record::Member kMembers[] = {{"secert", record::kHidden}};
};
BOOST_DESCRIBE_STRUCT(Misspelt, (), (secret))
static_assert(!record::OptionsNameMembers<Misspelt>());
// The positive case is needed too: a check that returned false for any record would satisfy the
// assertion above.
static_assert(record::OptionsNameMembers<Sample>());

// A view takes its members from a record by name and type.
struct SampleView {
  std::string id;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(SampleView, (), (id, count))
struct NotAView {
  std::string id;
  std::string count;  // another type than the record's
};
BOOST_DESCRIBE_STRUCT(NotAView, (), (id, count))
static_assert(record::IsViewOf<SampleView, Sample>());
// The names match here, so this fails on the type of count alone.
static_assert(!record::IsViewOf<NotAView, Sample>());

TEST(RecordView, HoldsOnlyItsOwnMembers) {
  Sample row;
  row.id = "a";
  row.count = 3;
  // Set so that a leak would show in the output. The view has no member of this name, so nothing
  // is there to write, whatever flags Sample gives it.
  row.secret = "hunter2";
  EXPECT_EQ(record::ToJSON(record::ViewOf<SampleView>(row)), R"({"id":"a","count":3})");
}

TEST(RecordJSON, FollowsTheDescriptionAndItsOptions) {
  // doc, parent and children stay empty, and kOmitEmpty drops their keys. tags lacks that flag, so
  // while unset it is written as null.
  Sample s;
  s.id = "a";
  s.secret = "never shown";
  s.price = money::Money::FromCents(2526);
  s.inner = {"x", money::Money::FromCents(5), std::nullopt};
  s.created_at = At(0);
  // Keys follow the order in the describe macro. Money is written as a bare number of units: 2526
  // cents give 25.26 and 5 cents give 0.05.
  EXPECT_EQ(record::ToJSON(s), R"({"id":"a","count":0,"price":25.26,"enabled":false,"tags":null,)"
                               R"("inner":{"label":"x","cost":0.05,"at":null},"created_at":")" +
                                   timeutil::RFC3339Nano(At(0), false) + R"("})");

  s.doc = R"({"k":[1]})";
  s.parent = "p";
  // An empty list that is set differs from an unset one: the first gives [], the second null.
  s.tags = std::vector<std::string>{};
  // One element is enough to bring the key back, even if that element holds nothing but defaults.
  s.children.push_back({});
  const std::string json = record::ToJSON(s);
  // kRawJSON puts the text in as it stands; without it the document would appear as a quoted and
  // escaped string.
  EXPECT_NE(json.find(R"("doc":{"k":[1]},)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("parent":"p",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("tags":[],)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("children":[{"label":"","cost":0,"at":null}])"), std::string::npos)
      << json;

  s.doc = "null";  // a stored JSON null is as absent as no document
  EXPECT_EQ(record::ToJSON(s).find("\"doc\""), std::string::npos);
}

TEST(RecordSQL, SelectListAndInsertRowWalkTheStoredMembersInOneOrder) {
  // The argument is the table alias put before each column. NULL in count or enabled is turned
  // into 0 or false by coalesce, tags travel as JSON text, and the time as seconds since the
  // epoch.
  EXPECT_EQ(record::SelectList<Sample>("s"),
            "s.id, s.secret, s.doc, coalesce(s.count, 0), s.price, "
            "coalesce(s.enabled, false), s.parent, array_to_json(s.tags)::text, s.inner, "
            "extract(epoch from s.created_at)");
  EXPECT_EQ(record::ColumnCount<Sample>(), 10);
  EXPECT_EQ(record::InsertColumns<Sample>(),
            "(id, secret, doc, count, price, enabled, parent, tags, inner, created_at)");
  // The argument is the number of the first placeholder, so ten columns take $3 to $12. tags uses
  // $10 twice but is still one parameter, which keeps the numbers in step with Params. Its CASE is
  // needed because ARRAY over a select without rows gives an empty array, which would turn an
  // unset list into an empty one.
  EXPECT_EQ(record::InsertRow<Sample>(3),
            "(coalesce($3::uuid, gen_random_uuid()), $4, $5::jsonb, $6, $7, $8, $9, CASE WHEN "
            "$10::json IS NULL THEN NULL ELSE ARRAY(SELECT json_array_elements_text($10::json)) "
            "END, $11::jsonb, $12::timestamptz)");

  Sample s;
  s.secret = "h";
  s.price = money::Money::FromCents(-150);
  s.inner.label = "x";
  // Positions follow InsertColumns: p[0] is id, p[4] price, p[8] inner.
  const pg::Params p = record::Params(s);
  ASSERT_EQ(p.size(), 10u);
  EXPECT_FALSE(p[0]);  // an empty id is made by the database
  EXPECT_EQ(p[1], "h");
  EXPECT_FALSE(p[2]);  // no document: NULL
  // The database gets money as decimal text with two places, so -150 cents become -1.50, while the
  // zero cost inside the document below is a plain 0.
  EXPECT_EQ(p[4], "-1.50");
  EXPECT_EQ(p[5], "false");
  EXPECT_FALSE(p[6]);
  EXPECT_FALSE(p[7]);
  EXPECT_EQ(p[8], R"({"label":"x","cost":0,"at":null})");
}

// Each kind of stored member, under names a table may carry.
struct Line {
  std::string id, note, doc;
  int64_t count = 0;
  money::Money price;
  bool enabled = false;
  std::optional<std::string> parent;
  std::optional<std::vector<std::string>> tags;
  Inner detail;
  timeutil::Time created_at{};
  static constexpr record::Member kMembers[] = {{"doc", record::kRawJSON | record::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Line, (),
                      (id, note, doc, count, price, enabled, parent, tags, detail, created_at))

// Many rows through one parameter: the database converts each member to its column's type, and
// the rows read back equal to what was written, NULLs and documents included.
TEST(RecordSQL, RowsFromOneParameterReadBackAsWritten) {
  testing_support::TestDatabase db;
  // The id column has no default, so an id for a row written without one has to come from the
  // insert statement itself.
  db.Query(R"sql(
      CREATE TABLE lines (
        id uuid PRIMARY KEY, note text, doc jsonb, count bigint, price numeric(12,2),
        enabled boolean, parent text, tags text[], detail jsonb, created_at timestamptz))sql");
  std::vector<Line> lines(3);
  // The quote, the backslash, the non-ASCII letters and the comma inside a tag are there to break
  // any step that escapes or splits text wrongly.
  lines[0] = {.id = "8b4c1f3e-2a9d-4e6f-9c1b-5d7e8f9a0b1c",
              .note = "quote \" and backslash \\ and ünïcode",
              .doc = R"({"k":[1,2]})",
              .count = -7,
              .price = money::Money::FromCents(123456),
              .enabled = true,
              .parent = "p",
              .tags = std::vector<std::string>{"a", "b,c"},
              .detail = {"x", money::Money::FromCents(5), At(1714552200)},
              .created_at = At(1714552201)};
  lines[1].created_at = At(0);  // an empty id is made by the database; the rest stays NULL
  // The copy has the same time as lines[0], so price decides between them: -1 cent sorts before
  // 123456. With lines[1] at the epoch, the rows come back as lines[1], lines[2], lines[0].
  lines[2] = lines[0];
  lines[2].id = "";
  lines[2].price = money::Money::FromCents(-1);

  const std::string insert = "INSERT INTO lines " + record::InsertColumns<Line>() + "\n" +
                             record::SelectRowsFrom<Line>("lines") + "\nRETURNING id::text";
  const pg::Rows ids = db.Query(insert, pg::Args(record::RowsJSON(lines)));
  ASSERT_EQ(ids.Size(), 3);

  const pg::Rows rows =
      db.Query("SELECT " + record::SelectList<Line>() + " FROM lines ORDER BY created_at, price");
  ASSERT_EQ(rows.Size(), 3);
  const Line none = record::ReadRow<Line>(rows, 0);
  // A uuid in text form has 32 hex digits and 4 hyphens, so this length shows that an id was made.
  EXPECT_EQ(none.id.size(), 36u);
  EXPECT_EQ(none.note, "");
  EXPECT_EQ(none.doc, "");
  EXPECT_FALSE(none.parent.has_value());
  EXPECT_FALSE(none.tags.has_value());
  for (int row : {1, 2}) {
    // Row 1 is the cheaper copy, lines[2], and row 2 is lines[0].
    const Line& want = lines[row == 1 ? 2 : 0];
    const Line got = record::ReadRow<Line>(rows, row);
    // The id of row 1 was made by the database, so there is no expected value for it.
    if (row == 2) {
      EXPECT_EQ(got.id, want.id);
    }
    EXPECT_EQ(got.note, want.note);
    // jsonb doesn't keep the spacing of the text it was given, so the documents are compared as
    // parsed values.
    EXPECT_EQ(boost::json::parse(got.doc), boost::json::parse(want.doc));
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.price.Cents(), want.price.Cents());
    EXPECT_EQ(got.enabled, want.enabled);
    EXPECT_EQ(got.parent, want.parent);
    EXPECT_EQ(got.tags, want.tags);
    EXPECT_EQ(got.detail.label, "x");
    EXPECT_EQ(got.detail.at, want.detail.at);
    EXPECT_EQ(got.created_at, want.created_at);
  }
}

TEST(RecordSQL, DocumentsReadBackWhatTheyWrite) {
  boost::json::object o;
  o["label"] = "box";
  // 12.3 has no exact binary form, yet it must come out as exactly 1230 cents.
  o["cost"] = 12.3;
  o["at"] = timeutil::RFC3339Nano(At(1714552200), true);
  // A key that Inner doesn't describe must not disturb the members it does.
  o["unknown"] = 1;
  const Inner in = record::FromDocument<Inner>(o);
  EXPECT_EQ(in.label, "box");
  EXPECT_EQ(in.cost.Cents(), 1230);
  // FAIL returns from the test, so the dereference below is never reached with an empty optional.
  if (!in.at.has_value())
    FAIL() << "at is unset";
  EXPECT_EQ(*in.at, At(1714552200));

  boost::json::object wrong;
  wrong["label"] = 5;  // the wrong kind stays default
  EXPECT_EQ(record::FromDocument<Inner>(wrong).label, "");
}

TEST(RecordRules, ReadTheTagForm) {
  // dive becomes a flag and not a rule, so four words give three rules, and rules[2] is max with n
  // at 255.
  const auto r = json::ParseRules("required,min=2,max=255,dive");
  EXPECT_TRUE(r.dive);
  ASSERT_EQ(r.rules.size(), 3u);
  EXPECT_STREQ(r.rules[1].Name(), "min");
  EXPECT_EQ(r.rules[2].n, 255);
  EXPECT_TRUE(json::ParseRules("").rules.empty());
  // A misspelt rule throws; if it were skipped, the member would go unchecked without notice.
  EXPECT_THROW(json::ParseRules("requird"), std::logic_error);
  EXPECT_EQ(record::PascalCase("first_name"), "FirstName");
}

}  // namespace

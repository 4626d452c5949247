/*
 * Pins the CSV format in both directions: writing records, undoing the formula guard on import,
 * and parsing text into rows. A record appends to a string owned by the caller, and its line
 * ending appears once the record object is gone, so the tests let each record die before they read
 * the string.
 */
#include <gtest/gtest.h>

#include "pkg/csv/csv.hpp"

namespace {

std::string OneField(std::string_view text) {
  std::string out;
  // The temporary record dies at the end of this statement, so its CRLF is already in the string
  // when it is returned.
  csv::Record(out).Text(text);
  return out;
}

TEST(Csv, FieldsAreQuotedOnlyWhereNeededAndFormulasNeutralised) {
  // Text starting with a formula character gets an apostrophe, and so does text where such a
  // character follows leading apostrophes: '=already becomes ''=already, so that taking one off
  // restores it. 'quoted' has no formula character there and stays as it is.
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"plain", "plain\r\n"},
      {"", "\r\n"},
      {"a,b", "\"a,b\"\r\n"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"\r\n"},
      {"two\nlines", "\"two\nlines\"\r\n"},
      {" padded ", "\" padded \"\r\n"},
      {"=1+2", "'=1+2\r\n"},
      {"+44 20", "'+44 20\r\n"},
      {"-2", "'-2\r\n"},
      {"@SUM(A1)", "'@SUM(A1)\r\n"},
      {"\tx", "'\tx\r\n"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"\r\n"},
      {"Café ünïcode", "Café ünïcode\r\n"},
      {"tab at the end\t", "\"tab at the end\t\"\r\n"},
      {"'=already", "''=already\r\n"},
      {"'quoted'", "'quoted'\r\n"},
      {"''=twice", "'''=twice\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OneField(c.text), c.want) << c.text;
}

TEST(Csv, RecordsSeparateFieldsAndNumbersStayNumbers) {
  std::string out;
  {
    csv::Record r(out);
    r.Text("");
    // Plain writes the value without the apostrophe that Text would put before a leading minus.
    r.Plain("-2.5");
    r.Text("x");
  }
  csv::Record(out).Plain("1");
  EXPECT_EQ(out, ",-2.5,x\r\n1\r\n");
}

TEST(Csv, ImportTakesOffOnlyTheNeutralisingApostrophe) {
  EXPECT_EQ(csv::ImportText("'=1+2"), "=1+2");
  EXPECT_EQ(csv::ImportText("'-2"), "-2");
  EXPECT_EQ(csv::ImportText("''=already"), "'=already");
  EXPECT_EQ(csv::ImportText("'''=twice"), "''=twice");
  EXPECT_EQ(csv::ImportText("'quoted'"), "'quoted'");
  EXPECT_EQ(csv::ImportText("'"), "'");
  EXPECT_EQ(csv::ImportText("plain"), "plain");
}

TEST(Csv, ParsingIsStrictAndBounded) {
  // The byte order mark is a literal of its own because the a after it would otherwise be read as
  // another hex digit of the escape. The mark and the blank line yield no data, and the last
  // record needs no line ending.
  auto rows = csv::Parse(
      "\xEF\xBB\xBF"
      "a,b\r\n\"x, \"\"y\"\"\",\r\n\r\nlast,row",
      10);
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (csv::Rows{{"a", "b"}, {"x, \"y\"", ""}, {"last", "row"}}));
  struct Case {
    std::string text;
    size_t max_records;
  } refused[] = {
      {"a,\"open\r\n", 10},         // a quote never closed
      {"a,b\"c\r\n", 10},           // a stray quote
      {"1\r\n2\r\n3\r\n", 2},       // more records than allowed
      {std::string(300, ','), 10},  // more fields than any record may have
  };
  for (const auto& c : refused)
    EXPECT_FALSE(csv::Parse(c.text, c.max_records)) << c.text.substr(0, 20);
}

}  // namespace

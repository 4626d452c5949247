#include <gtest/gtest.h>

#include "pkg/csv/csv.hpp"

namespace {

std::string OneField(std::string_view text) {
  std::string out;
  csv::Record(out).Text(text);
  return out;
}

TEST(Csv, FieldsAreQuotedOnlyWhereNeededAndFormulasNeutralised) {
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(OneField(c.text), c.want) << c.text;
}

TEST(Csv, RecordsSeparateFieldsAndNumbersStayNumbers) {
  std::string out;
  {
    csv::Record r(out);
    r.Text("");
    r.Plain("-2.5");
    r.Text("x");
  }
  csv::Record(out).Plain("1");
  EXPECT_EQ(out, ",-2.5,x\r\n1\r\n");
}

TEST(Csv, ImportTakesOffOnlyTheNeutralisingApostrophe) {
  EXPECT_EQ(csv::ImportText("'=1+2"), "=1+2");
  EXPECT_EQ(csv::ImportText("'-2"), "-2");
  EXPECT_EQ(csv::ImportText("'quoted'"), "'quoted'");
  EXPECT_EQ(csv::ImportText("'"), "'");
  EXPECT_EQ(csv::ImportText("plain"), "plain");
}

}  // namespace

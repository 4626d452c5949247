#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include <boost/json/parse.hpp>

#include "pkg/logger/logger.hpp"

namespace {

// Captures what a Logger writes.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* File() { return file_; }
  std::string Text() {
    std::fflush(file_);
    if (std::fseek(file_, 0, SEEK_SET) != 0) {
      ADD_FAILURE() << "could not rewind the captured output";
      return {};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
      out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Logger, WritesOneJsonObjectPerLineInKeyOrder) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  log.Infof("Order %s created with %d items", std::string("ORD-1"), 3);
  const std::string line = out.Text();
  const std::regex shape(
      R"(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","level":"INFO","message":"Order ORD-1 created with 3 items"\}\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(Logger, LevelsBelowInfoAreDropped) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  log.Debug("hidden");
  log.Debugf("hidden %d", 1);
  log.Warnf("careful");
  log.Errorf("Error getting store: %v", errors::New("boom"));
  const std::string text = out.Text();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(R"("level":"WARN","message":"careful")"), std::string::npos);
  EXPECT_NE(text.find(R"("level":"ERROR","message":"Error getting store: boom")"),
            std::string::npos);
}

TEST(Logger, EscapesKeepOneLine) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  log.Info("say \"hi\"\\\n<b>&\xE2\x80\xA8\xE2\x80\xA9 bad\xFF byte \xC3\xA9");
  const std::string text = out.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(R"("message":"say \"hi\"\\\n\u003cb\u003e\u0026\u2028\u2029 bad\ufffd byte )"
                      "\xC3\xA9\"}"),
            std::string::npos)
      << text;
}

TEST(Logger, PairsBecomeSortedData) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  log.Info("m", {"user", "a", 7, "x", "zeta", 1, "alpha", true, "user", "b", "lonely"});
  const std::string text = out.Text();
  EXPECT_NE(text.find(R"("message":"m","data":{"alpha":true,"user":"b","zeta":1}})"),
            std::string::npos)
      << text;
}

TEST(Logger, FivePairElementsKeepOnlyTheTextKey) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  log.Info("m", {"user", "a", 7, "x", "more"});
  EXPECT_NE(out.Text().find(R"("message":"m","data":{"user":"a"}})"), std::string::npos);
}

TEST(Logger, PairsWithoutTextKeysGiveNoData) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  log.Info("m", {1, 2, 3, 4});
  EXPECT_EQ(out.Text().find("data"), std::string::npos);
}

TEST(Logger, UnserialisableValueGoesToStandardError) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  ::testing::internal::CaptureStderr();
  log.Info("m", {"v", std::nan("")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.rfind("Logger error: ", 0), 0u) << err;
}

TEST(LoggerDeathTest, FatalfExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        logger::Logger log(logger::kInfo, stdout);
        log.Fatalf("Failed to start server: %v", errors::New("port taken"));
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace

namespace {

TEST(Sprintf, GoStyleVerbs) {
  EXPECT_EQ(logger::Sprintf("ORD-%s-%04d", std::string("20240501"), 7), "ORD-20240501-0007");
  EXPECT_EQ(logger::Sprintf("Error #%02d: %s\n", 3, "x"), "Error #03: x\n");
  EXPECT_EQ(logger::Sprintf("failed: %v", errors::Wrap("outer", errors::New("inner"))),
            "failed: outer: inner");
  EXPECT_EQ(logger::Sprintf("%v|%v|%v|%v", 12.5, int64_t{-4}, true, "t"), "12.5|-4|true|t");
  EXPECT_EQ(logger::Sprintf("%.2f %-4s| %5d 100%%", 3.14159, "ab", 42), "3.14 ab  |    42 100%");
  EXPECT_EQ(logger::Sprintf("%d %s", 1), "1 %!s(MISSING)");
}

}  // namespace

/*
 * Runs a Logger against a temporary file and reads back the JSON lines it wrote. Plain calls write
 * at once, while GatherInfof holds lines back and hands a flush to a scheduler, a role
 * ScheduledFlushes plays so that a test decides when, or whether, the flush runs. The gathering
 * tests check that lines stay whole, keep their order and survive a flush that never runs. The
 * last test covers logger::Sprintf, whose verbs the formatted log calls share.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "pkg/logger/logger.hpp"

namespace {

// Captures what a Logger writes.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  // Closing also deletes the temporary file. Tests declare Captured before the Logger, so the file
  // is still open when the Logger is destroyed and writes what it held back.
  ~Captured() { std::fclose(file_); }
  std::FILE* File() { return file_; }
  std::string Text() {
    // Pushes out stdio's buffer before rewinding. Reading on to end-of-file then matters: it
    // leaves the position at the end, so that later log lines are appended and a further call
    // returns the whole text again.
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
  // Fixes the key order, a UTC time in whole seconds and a single newline at the end.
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
  // Read as key and value in turn: 7 is not a text, so its pair is dropped, the second "user"
  // replaces the first, and "lonely" has no value and disappears.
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
  // With no usable pair the data member is left out, not written as an empty object.
  EXPECT_EQ(out.Text().find("data"), std::string::npos);
}

TEST(Logger, UnserialisableValueGoesToStandardError) {
  Captured out;
  logger::Logger log(logger::kInfo, out.File());
  ::testing::internal::CaptureStderr();
  // NaN cannot be written as JSON, so the whole line is withheld from the log and an error goes to
  // standard error instead.
  log.Info("m", {"v", std::nan("")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.rfind("Logger error: ", 0), 0u) << err;
}

// Flushes scheduled by a batching logger, run when the test says (as an I/O thread would after
// its turn), or never (as when the I/O context stops first).
class ScheduledFlushes {
 public:
  logger::Logger::FlushScheduler Scheduler() {
    // The returned function points back to this object, which must outlive it. The lock is needed
    // because writer threads call it at the same time.
    return [this](std::function<void()> flush) {
      std::lock_guard lock(mu_);
      flushes_.push_back(std::move(flush));
    };
  }
  size_t RunAll() {
    std::deque<std::function<void()>> due;
    {
      // Takes the queue under the lock but runs it after release, so a flush that schedules
      // another does not deadlock on the mutex.
      std::lock_guard lock(mu_);
      due.swap(flushes_);
    }
    for (auto& flush : due)
      flush();
    return due.size();
  }
  // Destroys the flushes unrun.
  void DropAll() {
    // Declared before the lock, so the flushes are destroyed only after the mutex is released.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    dropped.swap(flushes_);
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> flushes_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Every line is a whole JSON object, and each writer's lines ("w<writer> <n>") come in order.
void ExpectWholeAndInOrder(const std::string& text, int writers, int per_writer) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<int> next(static_cast<size_t>(writers), 0);
  size_t count = 0;
  for (const std::string& line : Lines(text)) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << "not a whole line: " << line;
    int writer = 0;
    int n = 0;
    const std::string msg(v.at("message").as_string());
    ASSERT_EQ(std::sscanf(msg.c_str(), "w%d %d", &writer, &n), 2) << line;
    ASSERT_LT(writer, writers);
    // next holds the number due from each writer, so a lost, repeated or swapped line shows up
    // here.
    EXPECT_EQ(n, next[static_cast<size_t>(writer)]++) << line;
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(writers * per_writer));
}

TEST(LoggerGathering, ABurstFromManyThreadsComesOutWholeAndInOrderAtTheFlush) {
  Captured out;
  ScheduledFlushes flushes;
  const auto schedule = flushes.Scheduler();
  const auto ctx = context::Context::Background();
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  {
    logger::Logger log(logger::kInfo, out.File());
    std::vector<std::thread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      // w is copied because the loop changes it while the threads run.
      writers.emplace_back([&, w] {
        for (int i = 0; i < kLines; ++i)
          log.GatherInfof(schedule, ctx, "w%d %d", w, i);
      });
    }
    for (auto& t : writers)
      t.join();
    // How many flushes were scheduled depends on thread timing, so only their presence is checked.
    // The joins above ensure that no line is still being gathered.
    EXPECT_GT(flushes.RunAll(), 0u);
    ExpectWholeAndInOrder(out.Text(), kWriters, kLines);
    // A later line schedules a flush of its own.
    log.GatherInfof(schedule, ctx, "w0 %d", kLines);
    EXPECT_EQ(flushes.RunAll(), 1u);
  }
  const auto lines = Lines(out.Text());
  // 4 writers with 500 lines each, plus the later one: 2001.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines + 1));
  EXPECT_NE(lines.back().find(R"("message":"w0 500")"), std::string::npos) << lines.back();
}

TEST(LoggerGathering, NothingIsLostWhenTheScheduledFlushNeverRuns) {
  struct Case {
    const char* name;
    std::function<void(logger::Logger&, ScheduledFlushes&)> stop;  // none: the destructor
  };
  const Case cases[] = {
      {"the flush dropped unrun", [](logger::Logger&, ScheduledFlushes& f) { f.DropAll(); }},
      {"Flush", [](logger::Logger& log, ScheduledFlushes&) { log.Flush(); }},
      {"a line written at once", [](logger::Logger& log, ScheduledFlushes&) { log.Infof("w0 3"); }},
      {"the destructor", nullptr},
  };
  const auto ctx = context::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out;
    ScheduledFlushes flushes;  // never run: like an I/O context stopped first
    {
      logger::Logger log(logger::kInfo, out.File());
      const auto schedule = flushes.Scheduler();
      for (int i = 0; i < 3; ++i)
        log.GatherInfof(schedule, ctx, "w0 %d", i);
      EXPECT_EQ(out.Text(), "");
      if (c.stop) {
        c.stop(log, flushes);
        EXPECT_NE(out.Text(), "");
        // Lines gathered afterwards schedule a flush of their own.
        log.GatherInfof(schedule, ctx, "w1 %d", 0);
        // At least one, because after Flush or a direct line the earlier flush is still queued
        // beside the new one.
        EXPECT_GE(flushes.RunAll(), 1u);
        EXPECT_NE(out.Text().find(R"("message":"w1 0")"), std::string::npos);
      }
      flushes.DropAll();
    }
    const auto lines = Lines(out.Text());
    // Some cases add lines of their own, but the three gathered first must lead, in order.
    ASSERT_GE(lines.size(), 3u) << out.Text();
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(lines[static_cast<size_t>(i)].find("\"message\":\"w0 " + std::to_string(i) + "\""),
                std::string::npos)
          << lines[static_cast<size_t>(i)];
  }
}

TEST(LoggerGathering, AWarningGoesOutAtOnceAfterTheLinesBeforeIt) {
  Captured out;
  ScheduledFlushes flushes;
  logger::Logger log(logger::kInfo, out.File());
  const auto schedule = flushes.Scheduler();
  const auto ctx = context::Context::Background();
  log.GatherInfof(schedule, ctx, "first");
  log.GatherInfof(schedule, ctx, "second");
  EXPECT_EQ(out.Text(), "");
  // The error must not overtake the two lines still held back, so they are written before it.
  log.Errorf("failed");
  const auto lines = Lines(out.Text());
  ASSERT_EQ(lines.size(), 3u) << out.Text();
  EXPECT_NE(lines[0].find(R"("message":"first")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("message":"second")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("level":"ERROR","message":"failed")"), std::string::npos);
  // The flush scheduled for the first line finds nothing left to write.
  flushes.RunAll();
  EXPECT_EQ(Lines(out.Text()).size(), 3u);
}

TEST(LoggerDeathTest, FatalfExitsWithStatusOne) {
  // The statement runs in a child process, so its exit does not end the test run; the empty
  // pattern accepts any standard error output.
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
  // %v picks the form from the argument's type.
  EXPECT_EQ(logger::Sprintf("%v|%v|%v|%v", 12.5, int64_t{-4}, true, "t"), "12.5|-4|true|t");
  // %-4s pads on the right to "ab  ", %5d on the left to "   42", and %% gives one percent sign.
  EXPECT_EQ(logger::Sprintf("%.2f %-4s| %5d 100%%", 3.14159, "ab", 42), "3.14 ab  |    42 100%");
  // A verb without an argument leaves a marker in the text instead of failing.
  EXPECT_EQ(logger::Sprintf("%d %s", 1), "1 %!s(MISSING)");
}

}  // namespace

/*
 * Checks how a context answers once it is limited, timed out or cancelled. Each case limits one
 * context and reads the result through a copy made beforehand, so the copy must share state with
 * the original. Whichever bound comes first decides the error that is reported.
 */
#include "pkg/context/context.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using context::Context;

const errors::Error kWhy(errors::Kind::kUnavailable, "too slow", "Took too long");

TEST(Context, ALimitNarrowsTheDeadlineAndNamesWhyItPassed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // zero: none
    std::chrono::milliseconds limit;
    bool narrowed;
  };
  const Case cases[] = {
      {"no deadline", 0ms, 20ms, true},
      {"a later deadline", 10s, 20ms, true},
      {"an earlier deadline", 20ms, 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Context ctx =
        c.deadline == 0ms ? Context::Background() : Context::WithTimeout(c.deadline);
    // Copies share the limit: the copy is the point.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const Context copy = ctx;
    ctx.Limit(c.limit, kWhy);
    EXPECT_FALSE(copy.Err().has_value());
    // The clock is read after the limit was set, so the earlier of the two bounds, 20ms in every
    // case, cannot lie beyond this point.
    EXPECT_LE(copy.Deadline(), context::Clock::now() + 20ms);
    // Sleeping 30ms outlasts the 20ms bound but not the 10s one, so only the earlier bound can
    // have caused the error.
    std::this_thread::sleep_for(30ms);
    const std::optional<errors::Error> err = copy.Err();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err.has_value() && err->SameAs(kWhy), c.narrowed);
    EXPECT_EQ(err.transform(&errors::Error::GetKind),
              c.narrowed ? errors::Kind::kUnavailable : errors::Kind::kDeadlineExceeded);
  }
  // A cancelled context says so, limited or not.
  const Context cancelled = Context::Background();
  cancelled.Limit(10ms, kWhy);
  cancelled.Cancel();
  EXPECT_EQ(cancelled.Err().transform(&errors::Error::GetKind), errors::Kind::kCancelled);
}

}  // namespace

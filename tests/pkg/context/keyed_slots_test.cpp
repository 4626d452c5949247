#include "pkg/context/keyed_slots.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/context/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using context::Context;
using context::KeyedSlots;

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes a slot of key, notes its turn, holds it a moment and gives it back.
Task<void> Turn(std::shared_ptr<KeyedSlots> slots, Context ctx, std::string key, int who,
                std::vector<int>& turns) {
  auto slot = co_await slots->Take(ctx, key);
  turns.push_back(slot ? who : -who);
  co_await Sleep(20ms);
}

TEST(KeyedSlots, WaitersTakeTurnsInArrivalOrderAndOtherKeysNeverWait) {
  asio::io_context io;
  auto slots = std::make_shared<KeyedSlots>(1);
  std::vector<int> turns;
  context::RunSync(io, [&]() -> Task<void> {
    auto held = co_await slots->Take(Context::Background(), "a");
    EXPECT_TRUE(held.has_value());
    const auto ex = co_await asio::this_coro::executor;
    for (int who : {1, 2, 3}) {
      // The third gives up before its turn comes: it leaves the queue without a slot.
      const Context ctx = who == 3 ? Context::WithTimeout(50ms) : Context::Background();
      asio::co_spawn(ex, Turn(slots, ctx, "a", who, turns), asio::detached);
      co_await Sleep(5ms);
    }
    auto other = co_await slots->Take(Context::WithTimeout(10ms), "b");
    EXPECT_TRUE(other.has_value());
    EXPECT_EQ(slots->UseOf("a").waiting, 3u);

    co_await Sleep(300ms);
    EXPECT_EQ(turns, (std::vector<int>{-3}));
    EXPECT_EQ(slots->UseOf("a").waiting, 2u);
    *held = KeyedSlots::Slot{};  // given back
    co_await Sleep(200ms);
  }());
  EXPECT_EQ(turns, (std::vector<int>{-3, 1, 2}));
  EXPECT_EQ(slots->UseOf("a").held, 0u);
  EXPECT_EQ(slots->UseOf("a").waiting, 0u);
  EXPECT_EQ(slots->UseOf("b").held, 0u);
}

// A wait bounded apart from the context ends at its bound with the deadline error, the context
// still live, and leaves the queue as it was.
TEST(KeyedSlots, AWaitEndsAtItsOwnBound) {
  asio::io_context io;
  auto slots = std::make_shared<KeyedSlots>(1);
  context::RunSync(io, [&]() -> Task<void> {
    auto held = co_await slots->Take(Context::Background(), "a");
    EXPECT_TRUE(held.has_value());
    const Context ctx = Context::Background();
    const auto started = context::Clock::now();
    auto late = co_await slots->Take(ctx, "a", context::Clock::now() + 50ms);
    EXPECT_EQ(late ? errors::Kind::kUnknown : late.error().GetKind(),
              errors::Kind::kDeadlineExceeded);
    EXPECT_GE(context::Clock::now() - started, 50ms);
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(slots->UseOf("a").waiting, 0u);
    EXPECT_EQ(slots->UseOf("a").held, 1u);
  }());
  EXPECT_EQ(slots->UseOf("a").held, 0u);
}

// A waiter whose coroutine is torn down mid-wait gives its place, and a slot handed to it, on.
TEST(KeyedSlots, AWaiterTornDownMidWaitLosesNoSlot) {
  auto slots = std::make_shared<KeyedSlots>(1);
  std::vector<int> turns;
  for (const bool handed_over : {false, true}) {
    std::optional<KeyedSlots::Slot> held;
    {
      asio::io_context io;
      context::RunSync(io, [&]() -> Task<void> {
        auto slot = co_await slots->Take(Context::Background(), "a");
        EXPECT_TRUE(slot.has_value());
        held = *slot;
        asio::co_spawn(co_await asio::this_coro::executor,
                       Turn(slots, Context::Background(), "a", 1, turns), asio::detached);
        co_await Sleep(5ms);
      }());
      EXPECT_EQ(slots->UseOf("a").waiting, 1u);
      if (handed_over) {
        held.reset();  // the slot passes to the waiter, which io never resumes
        EXPECT_EQ(slots->UseOf("a").held, 1u);
      }
    }  // io goes, and the waiter's frame with it
    held.reset();
    EXPECT_TRUE(turns.empty());
    EXPECT_EQ(slots->UseOf("a").held, 0u) << handed_over;
    EXPECT_EQ(slots->UseOf("a").waiting, 0u) << handed_over;
  }
}

}  // namespace

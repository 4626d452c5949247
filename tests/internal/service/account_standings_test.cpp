/*
 * Checks a bounded, time-limited map of account standings through Put, Get, Forget and Size. Most
 * tests pass in a clock they move by hand, so expiry is exact and needs no sleeping; the threaded
 * one uses the default clock. The time handed to Put is when the read of the account began, and
 * both expiry and the choice between two competing reads depend on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/accounts/account_standings.hpp"

namespace {

using namespace std::chrono_literals;
using service::AccountStandings;
using Time = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
  // Fn captures this, so moving now is seen at once by the map under test, and the ManualClock has
  // to outlive that map.
  Time now{std::chrono::hours(1000)};
  AccountStandings::Clock Fn() {
    return [this] { return now; };
  }
};

// The generation serves as a marker that tells which Put a later Get returns.
domain::AccountStanding Standing(int64_t generation) {
  return {.token_generation = generation,
          .is_active = true,
          .deleted = false,
          .memberships = {},
          .moved_families = {}};
}

TEST(AccountStandings, KeptForALifetimeFromTheStartOfTheirRead) {
  ManualClock clock;
  AccountStandings kept(5s, 100, clock.Fn());
  const Time read_at = clock.now;
  clock.now += 2s;  // the read took a while
  kept.Put("u", Standing(3), read_at);
  // The limit itself is already too late: 4999 ms after the read began is kept, 5 s is not.
  // Counted from the Put, 2 s later, the 5 s case would still be kept.
  struct Case {
    std::chrono::milliseconds since_read;
    bool kept;
  } cases[] = {{2s, true}, {4999ms, true}, {5s, false}, {60s, false}};
  for (const auto& c : cases) {
    clock.now = read_at + c.since_read;
    const auto got = kept.Get("u");
    ASSERT_EQ(got.has_value(), c.kept) << c.since_read.count() << " ms";
    if (got) {
      EXPECT_EQ(got->token_generation, 3);
    }
  }
  EXPECT_FALSE(kept.Get("other"));
}

TEST(AccountStandings, LaterReadWinsAndForgetDrops) {
  ManualClock clock;
  AccountStandings kept(5s, 100, clock.Fn());
  const Time early = clock.now, late = clock.now + 1s;
  clock.now = late;
  kept.Put("u", Standing(2), late);
  // Taking this one would bring back generation 1 over the newer 2, so arrival order must not
  // decide.
  kept.Put("u", Standing(1), early);  // a read that started first and ended last
  EXPECT_EQ(kept.Get("u").value_or(Standing(0)).token_generation, 2);
  kept.Put("u", Standing(4), late + 1s);
  EXPECT_EQ(kept.Get("u").value_or(Standing(0)).token_generation, 4);

  kept.Forget("u");
  EXPECT_FALSE(kept.Get("u"));
  EXPECT_EQ(kept.Size(), 0u);
}

TEST(AccountStandings, NoLifetimeKeepsNothing) {
  ManualClock clock;
  AccountStandings kept(0s, 100, clock.Fn());
  kept.Put("u", Standing(1), clock.now);
  EXPECT_FALSE(kept.Get("u"));
  EXPECT_EQ(kept.Size(), 0u);
}

TEST(AccountStandings, HoldsAtMostItsCapacityAndDropsExpiredFirst) {
  ManualClock clock;
  AccountStandings kept(5s, 8, clock.Fn());
  for (int i = 0; i < 4; ++i)
    kept.Put("old" + std::to_string(i), Standing(i), clock.now);
  clock.now += 10s;
  for (int i = 0; i < 4; ++i)
    kept.Put("fresh" + std::to_string(i), Standing(i), clock.now);
  ASSERT_EQ(kept.Size(), 8u);
  kept.Put("one-more", Standing(9), clock.now);
  // Of the 8 held, the 4 old ones are 10 s old with a lifetime of 5 s; dropping them and adding
  // one gives 8 - 4 + 1 = 5.
  EXPECT_EQ(kept.Size(), 5u);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(kept.Get("fresh" + std::to_string(i))) << i;
  EXPECT_TRUE(kept.Get("one-more"));

  // Every account fresh: the bound holds all the same.
  for (int i = 0; i < 1000; ++i) {
    // Nothing has expired here, so room comes from dropping fresh entries, though the one just put
    // must survive.
    kept.Put("busy" + std::to_string(i), Standing(i), clock.now);
    ASSERT_LE(kept.Size(), 8u);
  }
  EXPECT_TRUE(kept.Get("busy999"));
}

// The I/O threads share one map: reads, writes and drops of the same accounts at once.
TEST(AccountStandings, SharedByThreads) {
  AccountStandings kept(5s, 64);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, &wrong, t] {
      for (int i = 0; i < 20000; ++i) {
        // The 100 ids exceed the capacity of 64, so entries are also pushed out while other
        // threads use them. As 7 and 100 share no factor, each thread goes through all ids.
        const std::string id = "u" + std::to_string((i * 7 + t) % 100);
        switch (i % 3) {
          case 0:
            kept.Put(id, Standing(i), std::chrono::steady_clock::now());
            break;
          case 1:
            // Every standing stored is active, so an inactive one could only be a damaged read.
            if (auto s = kept.Get(id); s && !s->is_active)
              wrong = true;
            break;
          default:
            kept.Forget(id);
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_FALSE(wrong);
  EXPECT_LE(kept.Size(), 64u);
}

}  // namespace

#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/context/task.hpp"
#include "pkg/metrics/metrics.hpp"

// CPU-heavy work (password hashing) runs here, never on an I/O thread.
namespace cpu {

boost::asio::thread_pool& Pool();

// Jobs handed to Run that have not started yet: a queue that keeps growing means sign-ups and
// logins (bcrypt) arrive faster than the pool's threads can hash.
metrics::Gauge& Queued();

// Documents (PDF drawing, catalogue import checks, CSV pages) have threads of their own: a burst
// of them queues behind itself, never in front of a login's password check.
boost::asio::thread_pool& Documents();
metrics::Gauge& DocumentsQueued();

// Runs job() on pool and resumes the awaiting coroutine on its own executor with the result.
// job is taken by reference: pass a named local that outlives the co_await (temporaries and
// by-value class parameters of coroutines are fragile under g++ 12).
template <class F>
Task<std::invoke_result_t<F&>> RunOn(boost::asio::thread_pool& pool, metrics::Gauge& queued,
                                     F& job) {
  using T = std::invoke_result_t<F&>;
  auto initiate = [&job, &pool, &queued](auto handler) {
    queued.Add(1);
    boost::asio::post(pool, [&job, &queued, handler = std::move(handler)]() mutable {
      queued.Add(-1);
      T result = job();
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      initiate, boost::asio::use_awaitable);
}

// job() on the CPU pool (passwords, outbox files).
template <class F>
Task<std::invoke_result_t<F&>> Run(F& job) {
  co_return co_await RunOn(Pool(), Queued(), job);
}

// job() on the documents' pool.
template <class F>
Task<std::invoke_result_t<F&>> RunDocument(F& job) {
  co_return co_await RunOn(Documents(), DocumentsQueued(), job);
}

}  // namespace cpu

#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/context/task.hpp"

namespace context {

// Runs one coroutine on io until it completes and returns its result. For start-up and tests:
// it blocks the calling thread, so it is never used on an I/O thread. Work that outlives the
// coroutine (a database connection's reader) stays queued for the next run of io.
template <class T>
T RunSync(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& e, T value) {
    failure = e;
    if (!e)
      result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (failure)
    std::rethrow_exception(failure);
  // io ran out of work with the coroutine still suspended on something that never completes.
  if (!result)
    throw std::logic_error("RunSync: the coroutine never completed");
  return std::move(*result);
}

inline void RunSync(boost::asio::io_context& io, Task<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = std::move(e);
    io.stop();
  });
  io.restart();
  io.run();
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace context

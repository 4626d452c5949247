#pragma once

#include <boost/asio/awaitable.hpp>

// The coroutine type of every asynchronous operation: handlers, services and queries.
template <class T = void>
using Task = boost::asio::awaitable<T>;

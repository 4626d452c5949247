/*
 * Holds two separate thread pools and a gauge for each, every one built on its first call.
 */
#include "pkg/cpu/pool.hpp"

#include <thread>

namespace cpu {

boost::asio::thread_pool& Pool() {
  // hardware_concurrency() may answer 0 when the count is unknown; the pool still gets two
  // threads.
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

metrics::Gauge& Queued() {
  static metrics::Gauge queued;
  return queued;
}

boost::asio::thread_pool& Documents() {
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

metrics::Gauge& DocumentsQueued() {
  static metrics::Gauge queued;
  return queued;
}

}  // namespace cpu

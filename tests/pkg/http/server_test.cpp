#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/asio/io_context.hpp>

#include "pkg/http/router.hpp"
#include "pkg/http/server.hpp"
#include "tests/support/process.hpp"

namespace {

// A stop signal can arrive between the start-up banner and the start of serving: the shutdown
// must still end the server instead of being undone when serving begins.
TEST(Server, AShutdownBeforeServingEndsIt) {
  boost::asio::io_context io;
  http::Router router(false);
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = testing_support::FreePort();
  opts.threads = 1;
  http::Server server(io, router, opts);
  ASSERT_TRUE(server.Listen());
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(1)));
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  if (serving.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.stop();  // let the test end either way
    serving.wait();
  }
}

}  // namespace

#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A real redis-server of a test's own on 127.0.0.1 and a free port, keeping nothing on disk. The
// test may stop it and start it again on the same port, or freeze it (SIGSTOP) to make it slow.
class RedisServer {
 public:
  // password, when not empty, is required of every connection (requirepass).
  explicit RedisServer(std::string password = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void Start();
  void Stop();
  // The process stops answering but keeps its connections open; Resume lets it go on.
  void Freeze();
  void Resume();

  [[nodiscard]] int Port() const { return port_; }
  // What redis-cli prints for one command on database db, each argument passed as it is.
  [[nodiscard]] std::string Cli(const std::vector<std::string>& command, int db = 0) const;

 private:
  std::string dir_;
  std::string password_;
  int port_;
  int pid_ = -1;
};

}  // namespace testing_support

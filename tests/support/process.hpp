#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh temporary directory, removed by the caller when wanted.
std::string MakeTempDir();
// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// What a shell command writes to its standard output (empty when it cannot be run).
std::string CommandOutput(const std::string& command);

// Starts args[0] (a path) with args, both its outputs going to log (appended to or written
// anew), every signal let through; returns its pid. Throws when it cannot fork.
enum class LogMode : std::uint8_t { kAppend, kTruncate };
int SpawnLogged(std::vector<std::string> args, const std::string& log, LogMode mode);

// The real server binary, run in its own directory with its output captured in files.
class ServerProcess {
 public:
  ServerProcess(const std::string& dir, const std::map<std::string, std::string>& env = {});
  ~ServerProcess();

  // Waits until standard output (or error) holds needle; false on time-out or exit.
  bool WaitForStdout(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStderr(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  [[nodiscard]] int Pid() const { return pid_; }
  // Resident memory in KiB (VmRSS), 0 once the process is gone.
  [[nodiscard]] int64_t ResidentKiB() const;
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  void Signal(int sig);
  // The exit status, or none when it is still running after the time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(40));

 private:
  bool WaitFor(const std::string& file, const std::string& needle,
               std::chrono::milliseconds timeout);

  std::string dir_;
  int pid_ = -1;
  std::optional<int> status_;
};

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // decoded when sent in chunks
  // A chunked body that ended without its last chunk (the server cut it off).
  bool truncated = false;
  [[nodiscard]] std::string Header(const std::string& name) const;
};

// Sends raw request text to 127.0.0.1:port and reads the answer until the server closes.
// sourceIP, when given, is the loopback address the request comes from.
HttpReply SendRaw(int port, const std::string& request, const std::string& source_ip = "");
// A connected socket from sourceIP (any loopback address; empty: the default) to 127.0.0.1:port,
// or -1. The caller closes it.
int Connect(int port, const std::string& source_ip = "");
// A connection from source_ip that asks for target with headers, its receive buffer small, and
// then reads nothing; or -1. The caller closes it.
int SlowReader(int port, const std::string& source_ip, const std::string& target,
               const std::map<std::string, std::string>& headers = {});
// Takes what fd has received so far into got (its first 4 KiB); whether the server has closed
// the connection.
bool ClosedByServer(int fd, std::string& got);
inline bool ClosedByServer(int fd) {
  std::string ignored;
  return ClosedByServer(fd, ignored);
}
// A request with "Connection: close".
HttpReply Send(int port, const std::string& method, const std::string& target,
               const std::string& body = "", const std::map<std::string, std::string>& headers = {},
               const std::string& source_ip = "");

}  // namespace testing_support

/*
 * Runs a redis-server child process for a test and talks to it through redis-cli. The constructor
 * picks a directory and port and calls Start, which returns once the port accepts a connection;
 * Stop ends and reaps the child but keeps both, so a later Start reuses them. The methods share
 * pid_, where -1 means no child, so call Stop before starting again or the old pid is overwritten.
 */
#include "tests/support/redis_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace testing_support {
namespace {

// Runs a program (no shell) and returns what it writes to standard output.
std::string Capture(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0)
    throw std::runtime_error("pipe failed");
  // These pointers lead into the strings of args, so args must stay unchanged until execv; the
  // closing null ends the list.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file once the child exits.
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Reaped after the pipe is drained: a child with more output than the pipe holds would block
  // while the parent waited.
  waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : dir_(MakeTempDir()), password_(std::move(password)), port_(FreePort()) {
  Start();
}

RedisServer::~RedisServer() {
  Stop();
  std::filesystem::remove_all(dir_);
}

void RedisServer::Start() {
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_};
  if (!password_.empty())
    args.insert(args.end(), {"--requirepass", password_});
  const std::string log = dir_ + "/redis.log";
  pid_ = SpawnLogged(std::move(args), log, LogMode::kAppend);
  // Up to 400 tries 25 ms apart, about 10 seconds of sleeping. The exit check comes first, so a
  // server that dies early is reported with its log at once.
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited: " + ReadFile(log));
    }
    if (const int fd = Connect(port_); fd >= 0) {
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("redis-server did not start: " + ReadFile(log));
}

void RedisServer::Stop() {
  if (pid_ <= 0)
    return;
  // A frozen process would leave SIGTERM pending, so it is continued first. It then has about 5
  // seconds (200 times 25 ms) before SIGKILL.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!reaped)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!reaped) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Only ever the server's own pid: kill(-1, ...) would reach every process.
void RedisServer::Freeze() {
  if (pid_ > 0)
    kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0)
    kill(pid_, SIGCONT);
}

std::string RedisServer::Cli(const std::vector<std::string>& command, int db) const {
  std::vector<std::string> args = {"/usr/bin/redis-cli",  "-h", "127.0.0.1",       "-p",
                                   std::to_string(port_), "-n", std::to_string(db)};
  if (!password_.empty())
    args.insert(args.end(), {"-a", password_, "--no-auth-warning"});
  // The command goes last because redis-cli takes everything after its options as the command.
  args.insert(args.end(), command.begin(), command.end());
  std::string out = Capture(std::move(args));
  // Strips every trailing newline, so "PONG\n" becomes "PONG"; newlines ending a stored value are
  // lost too.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace testing_support

/*
 * Starts child processes for the tests and talks to servers over plain loopback sockets.
 * ServerProcess sends the server's output to files in its folder, and its waiting methods poll for
 * text or for the exit. Once the child is reaped, its exit code stays in status_, and from then on
 * the pid is no longer signalled or waited for. Send builds a request and SendRaw sends it and
 * reads until the connection ends, while SlowReader leaves the open socket to its caller.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace testing_support {

std::string MakeTempDir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/kovalta-test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname then tells which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Without a bound port there is no number to hand out; port 0 would only fail later.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    close(fd);
    throw std::runtime_error(std::string("FreePort: ") + std::strerror(err));
  }
  // From here the number is free but not reserved, so the caller should bind it soon.
  close(fd);
  return ntohs(addr.sin_port);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that does not exist reads as empty, which lets WaitFor poll before the child has created
// its output.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// args[0] must be a path, as execv does not search PATH. The caller has to wait for the returned
// pid.
int SpawnLogged(std::vector<std::string> args, const std::string& log, LogMode mode) {
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the exec.
  argv.reserve(args.size() + 1);
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | (mode == LogMode::kAppend ? O_APPEND : O_TRUNC);
  const int pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), flags, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // A signal mask survives exec. Without this, signals blocked in the test process would stay
    // blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. 127 is the shell's
    // code for a command that could not be run.
    _exit(127);
  }
  if (pid < 0)
    throw std::runtime_error("fork failed");
  return pid;
}

// Returns what was read, whatever the exit status; a command that cannot be started gives an empty
// string.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  pclose(p);
  return out;
}

ServerProcess::ServerProcess(const std::string& dir, const std::map<std::string, std::string>& env)
    : dir_(dir) {
  // The environment and arguments are built before the fork, since allocating memory in the child
  // of a process with threads can deadlock.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // A name given in env replaces the inherited entry, so it does not appear twice.
    if (!env.count(kv.substr(0, kv.find('='))))
      env_strings.push_back(kv);
  }
  for (const auto& [k, v] : env)
    env_strings.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string bin = KOVALTA_API_BINARY;
  const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
  char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};

  pid_ = fork();
  if (pid_ == 0) {
    // dir should be absolute: the output paths still begin with it after the change of folder.
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  // After a wait has reaped the child, its pid may belong to another process, so it is left alone.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

bool ServerProcess::WaitFor(const std::string& file, const std::string& needle,
                            std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(file).find(needle) != std::string::npos)
      return true;
    if (status_)
      return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // An exit code is kept as it is; death by a signal becomes 128 plus its number, so SIGKILL
      // (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The text may have been written between the read above and the exit, so the file is read
      // once more.
      return ReadFile(file).find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(dir_ + "/stdout.txt", needle, timeout);
}
bool ServerProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(dir_ + "/stderr.txt", needle, timeout);
}
int64_t ServerProcess::ResidentKiB() const {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "VmRSS:   5120 kB"; atoll skips the spaces and stops after the number. A
    // process that is gone has no such line and gives 0.
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atoll(line.c_str() + 6);
  }
  return 0;
}

std::string ServerProcess::Stdout() const {
  return ReadFile(dir_ + "/stdout.txt");
}
std::string ServerProcess::Stderr() const {
  return ReadFile(dir_ + "/stderr.txt");
}

void ServerProcess::Signal(int sig) {
  if (!status_)
    kill(pid_, sig);
}

// Empty when the time runs out with the child still running. Once the exit is known, further calls
// return the same code at once.
std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_ && std::chrono::steady_clock::now() < until) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string HttpReply::Header(const std::string& name) const {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    // getline cuts at the newline only, so the carriage return of an HTTP line is still there.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t colon = line.find(':');
    // The status line normally has no colon and is passed over here.
    if (colon == std::string::npos)
      continue;
    if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ')
        ++v;
      return line.substr(v);
    }
  }
  return "";
}

int Connect(int port, const std::string& source_ip) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A receive that gets nothing for 30 seconds fails, so a silent server cannot hang the test.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!source_ip.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
    // A call that cannot come from the address asked for fails like one that cannot connect.
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int SlowReader(int port, const std::string& source_ip, const std::string& target,
               const std::map<std::string, std::string>& headers) {
  const int fd = Connect(port, source_ip);
  if (fd < 0)
    return fd;
  // With a small receive buffer, an answer that the test does not read soon holds up the server's
  // writes.
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers)
    request.append(name).append(": ").append(value).append("\r\n");
  request += "\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Takes what has arrived without blocking. True means that the connection has ended, by a close or
// an error such as a reset; false means that it is open with nothing to read now.
bool ClosedByServer(int fd, std::string& got) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      return true;
    if (n < 0)
      return false;
    // Once got holds 4096 bytes, further data is read and dropped, so a long answer does not pile
    // up but its end is still seen.
    if (got.size() < 4096)
      got.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// The body of a chunked answer, and whether it ended without the last (empty) chunk.
std::pair<std::string, bool> Unchunk(const std::string& raw) {
  std::string body;
  size_t at = 0;
  for (;;) {
    const size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos)
      return {body, true};
    // For "4\r\nWiki\r\n0\r\n\r\n" line_end is 1 and size is 4, so the data starts at 3 and the
    // next size line at 1 + 2 + 4 + 2 = 9.
    const size_t size = std::strtoul(raw.substr(at, line_end - at).c_str(), nullptr, 16);
    if (size == 0)
      return {body, false};
    // Fewer bytes came than the chunk promised; what is there is kept and marked as cut off.
    if (line_end + 2 + size > raw.size())
      return {body + raw.substr(line_end + 2), true};
    body.append(raw, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

}  // namespace

HttpReply SendRaw(int port, const std::string& request, const std::string& source_ip) {
  HttpReply reply;
  const int fd = Connect(port, source_ip);
  if (fd < 0)
    return reply;
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request. MSG_NOSIGNAL turns a closed connection into an error
    // instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // The answer is still read after a failed send, as a server may reply and close before it has
    // taken the whole request.
    if (n <= 0)
      break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  // Without a complete head the reply keeps status 0, as when no connection could be made.
  if (end == std::string::npos)
    return reply;
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  if (raw.size() > 12)
    reply.status = std::atoi(raw.substr(9, 3).c_str());
  if (strcasecmp(reply.Header("Transfer-Encoding").c_str(), "chunked") == 0)
    std::tie(reply.body, reply.truncated) = Unchunk(reply.body);
  return reply;
}

HttpReply Send(int port, const std::string& method, const std::string& target,
               const std::string& body, const std::map<std::string, std::string>& headers,
               const std::string& source_ip) {
  // SendRaw reads until the connection ends, so the server is asked to close it after the answer.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers)
    req.append(k).append(": ").append(v).append("\r\n");
  // A POST, PUT or PATCH without a body still states a length of 0; a GET without one sends no
  // length.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return SendRaw(port, req, source_ip);
}

}  // namespace testing_support

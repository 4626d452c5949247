/*
 * Delivers the .eml files of an outbox folder through an SMTP relay with libcurl, on one thread.
 * From turns the settings into checked options; Start makes the folders and starts Run, which
 * repeats Round, an occasional pruning of sent/ and a poll until Stop. Round lists the folder
 * afresh, hands due files to Send and moves them according to the outcome. The folder itself is
 * the queue that outlasts the process, while pending_ holds retry times in memory and is touched
 * by the thread alone, so it has no lock.
 */
#include "internal/pkg/mail/sender.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "internal/pkg/mail/message.hpp"

namespace mail {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it has to run before another call can change it: the read and write helpers
// build this text before they close the descriptor.
std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A folder that already exists counts as success, so a restart on the same outbox works. Only the
// last part of the path is made; its parent must exist.
Result<> MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SystemError("mkdir " + path));
  return Result<>{};
}

// The file's bytes; gone is set when it no longer exists.
Result<std::string> ReadWhole(const std::string& path, bool& gone) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file sets this. Send then reports kGone and the file is dropped without a
  // failure, while other open errors are retried.
  gone = fd < 0 && errno == ENOENT;
  if (fd < 0)
    return Fail(SystemError("open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      std::string err = SystemError("read " + path);
      close(fd);
      return Fail(std::move(err));
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Replaces what the file held before, so a second .reply for the same message overwrites the
// first. write may take fewer bytes than asked, hence the loop over done.
Result<> WriteWhole(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(SystemError("open " + path));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      std::string err = SystemError("write " + path);
      close(fd);
      return Fail(std::move(err));
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0)
    return Fail(SystemError("save " + path));
  return Result<>{};
}

// The regular files of a folder whose names end in suffix, with their modification times.
struct Entry {
  std::string name;
  struct timespec mtime {};
};
// A folder that cannot be opened gives an empty list, just as an empty folder does. The order is
// whatever readdir yields, so callers that care must sort.
std::vector<Entry> ListFiles(const std::string& dir, std::string_view suffix) {
  std::vector<Entry> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return out;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    // Names starting with a dot are skipped even when the suffix matches.
    if (name.starts_with('.') || !name.ends_with(suffix))
      continue;
    struct stat st {};
    // A symbolic link is examined itself rather than followed, so it is not a regular file and is
    // left out, like a file that vanished since readdir returned its name.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    out.push_back({std::string(name), st.st_mtim});
  }
  closedir(d);
  return out;
}

// Both the file time and system_clock count from the Unix epoch, so the result can be compared
// with system_clock::now().
std::chrono::system_clock::time_point TimeOf(const struct timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// What one transfer heard from the relay: the reply lines since the last command, and the verb of
// that command (never its arguments: AUTH carries the credentials).
struct Transcript {
  std::string last_command;
  std::string reply;
  // True once the last line of a reply has come; the next line received then starts a new reply.
  bool reply_done = false;
};

// libcurl calls this for each piece of protocol traffic when CURLOPT_VERBOSE is on. Only commands
// sent and reply lines received are used; the message body and libcurl's own notes arrive as other
// types and are ignored.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transcript*>(user);
  if (type == CURLINFO_HEADER_OUT) {
    const std::string_view line(data, size);
    // Cuts at the first space, colon or line end, so "RCPT TO:..." is kept as "RCPT". With none of
    // these find_first_of gives npos, and min turns that into the whole line.
    t->last_command = std::string(line.substr(0, std::min(line.find_first_of(" :\r\n"), size)));
    t->reply.clear();
    t->reply_done = false;
  } else if (type == CURLINFO_HEADER_IN) {
    // Example: DATA is answered by 354, which sets reply_done. The 250 or 5xx after the body
    // follows no new command, so without this reset it would be appended to the 354 line.
    if (t->reply_done) {  // a reply that came without a command: the final one after the data
      t->reply.clear();
      t->reply_done = false;
    }
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    // The limit is tested before a line is added, so the text can pass 4096 bytes by one line;
    // later lines are dropped, but reply_done is still kept up to date.
    if (t->reply.size() < 4096) {
      if (!t->reply.empty())
        t->reply += '\n';
      t->reply += line;
    }
    // "250-..." continues a reply, "250 ..." ends it.
    t->reply_done = line.size() < 4 || line[3] != '-';
  }
  return 0;
}

struct Upload {
  const std::string* text;
  size_t offset = 0;
};

// Hands libcurl the next part of the message. With a buffer of 65536 bytes, a text of 100000 goes
// out as 65536, then 34464, then 0, and 0 tells libcurl that the upload is complete.
size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, u->text->size() - u->offset);
  std::copy_n(u->text->data() + u->offset, n, buffer);
  u->offset += n;
  return n;
}

// Here user must point to Sender's stopping_. A non-zero return makes libcurl abort with
// CURLE_ABORTED_BY_CALLBACK, which Send reports as kStopped.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Result<std::optional<SenderOptions>> SenderOptions::From(const config::MailConfig& cfg) {
  // Every message written to the outbox names this sender: without one none could be written.
  if (!cfg.outbox_dir.empty() && !ValidSender(cfg.from))
    return Fail(std::string("[mail] outbox_dir needs from: the address messages are sent from"));
  // No relay is not an error: the caller gets an empty optional. The check of from above has
  // already run, because an outbox may be in use without a relay.
  if (cfg.smtp_url.empty())
    return std::optional<SenderOptions>{};
  if (cfg.outbox_dir.empty())
    return Fail(std::string("[mail] smtp_url needs outbox_dir"));
  SenderOptions o;
  o.outbox_dir = cfg.outbox_dir;
  std::string_view rest = cfg.smtp_url;
  bool implicit_tls;
  if (rest.starts_with("smtps://")) {
    implicit_tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("smtp://")) {
    implicit_tls = false;
    rest.remove_prefix(7);
  } else {
    return Fail(std::string("[mail] smtp_url must start with smtp:// or smtps://"));
  }
  if (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  if (rest.find('@') != std::string_view::npos)
    return Fail(
        std::string("[mail] smtp_url must not hold credentials: use smtp_username and "
                    "smtp_password"));
  std::string_view host = rest, port_text;
  // An IPv6 host has colons of its own, so its port is looked for only behind the closing bracket;
  // for other hosts the last colon separates the port.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return Fail(std::string("[mail] smtp_url has an unclosed [ in its host"));
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return Fail(std::string("[mail] smtp_url must be scheme://host:port"));
    if (!after.empty())
      port_text = after.substr(1);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  // A name or IPv4 address of letters, digits, dots and dashes, or an IPv6 address in brackets.
  const bool bracketed = host.starts_with('[');
  // A bracketed host holds at least "[]" at this point, since a missing bracket failed above, so
  // size() - 2 cannot wrap around.
  const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  const bool host_ok = !inner.empty() && std::all_of(inner.begin(), inner.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
           (bracketed && c == ':');
  });
  if (!host_ok)
    return Fail(std::string("[mail] smtp_url must be scheme://host:port"));
  int64_t port = implicit_tls ? 465 : 25;
  // An empty port, with or without the colon, keeps the default of the scheme. The digits-only
  // test below refuses signs and spaces whatever ParseInt accepts.
  if (!port_text.empty()) {
    const auto parsed = config::ParseInt(port_text);
    if (!parsed || *parsed < 1 || *parsed > 65535 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(std::string("[mail] smtp_url has an invalid port"));
    }
    port = *parsed;
  }
  // Rebuilt from the checked parts, with the port always written out. Relay() shows this string in
  // logs.
  o.url = std::string(implicit_tls ? "smtps://" : "smtp://") + std::string(host) + ":" +
          std::to_string(port);
  o.username = cfg.smtp_username;
  o.password = cfg.smtp_password;
  o.ca_file = cfg.ca_file;
  // Zero or a negative setting becomes one second, which keeps the doubling in Round from staying
  // at zero.
  o.retry_initial = std::chrono::seconds(std::clamp<int64_t>(cfg.retry_initial_seconds, 1, 3600));
  o.retry_max = std::max(o.retry_max, o.retry_initial);
  if (implicit_tls) {
    o.tls = Tls::kImplicit;
  } else {
    // Without smtps the choice goes in order: credentials need STARTTLS unless allow_insecure_auth
    // is on; otherwise an explicit starttls setting decides; if that is unset, port 25 stays plain
    // and another port, such as 587, uses STARTTLS when the relay offers it.
    const bool credentials = !o.username.empty();
    if (credentials && !cfg.allow_insecure_auth) {
      // starttls is optional, and an unset value does not equal false: only an explicit false
      // fails here, while unset and true both lead to kRequired.
      if (cfg.starttls == false)
        return Fail(
            std::string("[mail] starttls = false would send the SMTP credentials without "
                        "TLS; set allow_insecure_auth = true to allow that"));
      o.tls = Tls::kRequired;
    } else if (cfg.starttls.has_value()) {
      o.tls = *cfg.starttls ? Tls::kRequired : Tls::kNone;
    } else {
      o.tls = port == 25 ? Tls::kNone : Tls::kOpportunistic;
    }
  }
  return std::optional<SenderOptions>(std::move(o));
}

Result<std::unique_ptr<Sender>> Sender::Start(SenderOptions options, logger::Logger& log) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return Fail(std::string("failed to start libcurl"));
  // The outbox itself comes first, because mkdir cannot make the subfolders before it exists.
  for (const char* sub : {"", "/sent", "/failed"}) {
    if (auto made = MakeDir(options.outbox_dir + sub); !made)
      return Fail(made.error());
  }
  // Owned from here on, so the destructor closes whichever descriptors were opened when a later
  // step fails; Stop does nothing then, as no thread runs yet.
  std::unique_ptr<Sender> s(new Sender(std::move(options), log));
  s->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->notify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (s->wake_fd_ < 0 || s->notify_fd_ < 0)
    return Fail(SystemError("mail sender"));
  // The watch is set before the thread starts, so a file that arrives during the first Round
  // leaves an event behind. It covers files renamed into the folder and files written in place;
  // the sender's own moves out to sent/ and failed/ raise neither event.
  if (inotify_add_watch(s->notify_fd_, s->opts_.outbox_dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) <
      0) {
    return Fail(SystemError("watch " + s->opts_.outbox_dir));
  }
  // The thread keeps a plain pointer to the Sender; this holds because the destructor joins the
  // thread before the members go away.
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

Sender::~Sender() {
  Stop();
  if (wake_fd_ >= 0)
    close(wake_fd_);
  if (notify_fd_ >= 0)
    close(notify_fd_);
}

// A second call finds no joinable thread and returns, so the destructor may follow an explicit
// Stop. It must not be called on the sender's own thread, which cannot join itself.
void Sender::Stop() {
  if (!thread_.joinable())
    return;
  // Set before the wake-up, so the thread finds it when poll returns; OnProgress sees the same
  // flag and ends a transfer under way.
  stopping_ = true;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The flag alone still ends the thread at its next look.
  }
  thread_.join();
  log_.Info("Mail sender stopped");
}

void Sender::Run() {
  log_.Infof("Mail delivery through %s started", opts_.Relay());
  while (!stopping_) {
    const std::chrono::milliseconds wait = Round();
    if (stopping_)
      break;
    // The first turn prunes at once, later ones when more than an hour has passed.
    if (!last_prune_ || Clock::now() - *last_prune_ > std::chrono::hours(1)) {
      PruneSent();
      last_prune_ = Clock::now();
    }
    // Events that came during Round are still queued, so poll returns at once and no new file is
    // missed.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(wait.count()));
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      char events[4096];
      // The contents do not matter, because Round lists the folder again. The descriptor is
      // non-blocking, so the loop ends when the queue is empty; left unread, the events would make
      // each poll return immediately.
      while (read(notify_fd_, events, sizeof events) > 0) {
      }
    }
  }
}

std::chrono::milliseconds Sender::Round() {
  std::vector<Entry> files = ListFiles(opts_.outbox_dir, ".eml");
  // Oldest first by modification time; the name settles ties, so the order is the same in each
  // round.
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec)
      return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec)
      return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  std::set<std::string> present;
  for (const Entry& f : files)
    present.insert(f.name);
  // Forgets files that have left the outbox, so the map does not grow and a later file of the same
  // name starts without old attempts.
  std::erase_if(pending_, [&](const auto& p) { return !present.contains(p.first); });

  // The longest wait, even with an empty outbox: the folder is looked at each minute should an
  // event not arrive.
  std::chrono::milliseconds wait = std::chrono::minutes(1);
  // Starts as the number of files found and drops by one for each that is delivered, failed, gone
  // or already handled; messages awaiting a retry stay counted.
  size_t queued = files.size();
  bool changed = false;
  // Set when the relay cannot be reached or refuses the session: the rest wait for the next
  // round (one connection attempt, not one per message), those queued too long fail.
  std::optional<std::string> relay_down;
  for (const Entry& f : files) {
    if (stopping_)
      break;
    if (pending_[f.name].handled) {
      --queued;
      continue;
    }
    if (relay_down) {
      if (std::chrono::system_clock::now() - TimeOf(f.mtime) >= opts_.give_up) {
        MoveToFailed(f.name, "gave up after repeated temporary failures; the last: " + *relay_down);
        --queued;
        // Set by hand, as the continue below skips the assignment at the end of the loop.
        changed = true;
        log_.Errorf("Mail %s not delivered in time, moved to failed/: %s", f.name, *relay_down);
      }
      continue;
    }
    Pending& p = pending_[f.name];
    const auto now = Clock::now();
    if (p.next_try > now) {
      // Rounded up, so that poll does not wake a fraction of a millisecond early and find the
      // message not yet due.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p.next_try - now));
      continue;
    }
    const Attempt a = Send(opts_.outbox_dir + "/" + f.name);
    switch (a.outcome) {
      case Outcome::kStopped:
        return wait;
      case Outcome::kGone:
        // This ends the life of p, which must not be used after it.
        pending_.erase(f.name);
        --queued;
        continue;
      case Outcome::kSent:
        Move(f.name, "sent");
        ++sent_;
        --queued;
        log_.Infof("Mail %s sent", f.name);
        break;
      case Outcome::kPermanent:
        MoveToFailed(f.name, a.reply);
        --queued;
        log_.Errorf("Mail %s refused by the relay, moved to failed/: %s", f.name, a.reply);
        break;
      case Outcome::kTemporary: {
        // Age is taken from the file's time by the system clock, so it goes on counting across
        // restarts, while attempts and next_try start anew with the process.
        if (std::chrono::system_clock::now() - TimeOf(f.mtime) >= opts_.give_up) {
          MoveToFailed(f.name, "gave up after repeated temporary failures; the last: " + a.reply);
          --queued;
          log_.Errorf("Mail %s not delivered in time, moved to failed/: %s", f.name, a.reply);
          break;
        }
        ++p.attempts;
        // With 30 s and a maximum of 3600 s, the first failure waits 30, the second 60, the
        // seventh 1920; the eighth doubles to 3840 and is cut to 3600.
        auto delay = opts_.retry_initial;
        for (int i = 1; i < p.attempts && delay < opts_.retry_max; ++i)
          delay *= 2;
        delay = std::min(delay, opts_.retry_max);
        p.next_try = Clock::now() + delay;
        wait = std::min<std::chrono::milliseconds>(wait, delay);
        ++retried_;
        // The messages after this one are then not sent in this round, only checked for their age.
        if (a.relay_wide)
          relay_down = a.reply;
        log_.Warnf("Mail %s not sent (attempt %d), trying again in %ds: %s", f.name, p.attempts,
                   static_cast<int64_t>(delay.count()), a.reply);
        break;
      }
    }
    changed = true;
  }
  if (changed)
    LogCounts(queued);
  return wait;
}

// Makes one blocking delivery attempt with a fresh libcurl handle and reduces the result to an
// Outcome; moving the file and planning a retry are left to Round.
Sender::Attempt Sender::Send(const std::string& path) {
  bool gone = false;
  auto text = ReadWhole(path, gone);
  if (!text)
    return {gone ? Outcome::kGone : Outcome::kTemporary, text.error().Text()};
  auto env = EnvelopeOf(*text);
  // The same bytes would fail again on each try, so an unusable envelope is permanent.
  if (!env)
    return {Outcome::kPermanent, "the message cannot be sent: " + env.error().Text()};

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl)
    return {Outcome::kTemporary, "failed to start a transfer"};
  CURL* c = curl.get();
  curl_slist* list = nullptr;
  for (const std::string& to : env->to) {
    curl_slist* grown = curl_slist_append(list, ("<" + to + ">").c_str());
    if (grown == nullptr) {
      // On failure curl_slist_append leaves the old list as it was, and no owner holds it yet, so
      // it is freed by hand.
      curl_slist_free_all(list);
      return {Outcome::kTemporary, "out of memory"};
    }
    list = grown;
  }
  const std::unique_ptr<curl_slist, SlistFree> rcpt(list);
  const std::string mail_from = "<" + env->from + ">";
  Upload upload{&*text};
  Transcript transcript;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, opts_.url.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text->size()));
  // Keeps libcurl from using signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  // libcurl calls the progress function only when NOPROGRESS is 0, just as it calls the debug
  // function only when VERBOSE is 1.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stopping_);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transcript);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  switch (opts_.tls) {
    case SenderOptions::Tls::kNone:
    // For kImplicit the smtps scheme in the URL already brings TLS, so no STARTTLS upgrade is
    // asked for.
    case SenderOptions::Tls::kImplicit:
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
      break;
    case SenderOptions::Tls::kOpportunistic:
      // TRY goes on without TLS when the relay does not offer it; ALL below fails the transfer
      // instead.
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
      break;
    case SenderOptions::Tls::kRequired:
      curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      break;
  }
  if (!opts_.ca_file.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, opts_.ca_file.c_str());
  if (!opts_.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, opts_.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, opts_.password.c_str());
  }

  const CURLcode done = curl_easy_perform(c);
  if (done == CURLE_OK)
    return {Outcome::kSent, transcript.reply};
  if (done == CURLE_ABORTED_BY_CALLBACK && stopping_)
    return {Outcome::kStopped, "stopped"};
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // From least to most telling: libcurl's general text for the code, its detailed message if it
  // wrote one, and the relay's own words when it answered with an error.
  std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(done);
  if (!transcript.reply.empty() && code >= 400)
    reason = transcript.reply;
  // A refusal of this message (its sender, a recipient or its content) is final; a refusal of
  // the session (greeting, EHLO, STARTTLS, AUTH) concerns every message and the relay's or the
  // settings' state, so it is tried again like a lost connection.
  const std::string& verb = transcript.last_command;
  const bool about_message = verb == "MAIL" || verb == "RCPT" || verb == "DATA";
  // With RCPT as the last command, 550 is permanent and 450 temporary. A 5xx after STARTTLS is
  // temporary and relay-wide, as is a connection that fails before any command, when verb is
  // empty.
  if (code >= 500 && code < 600 && about_message)
    return {Outcome::kPermanent, reason};
  return {Outcome::kTemporary, reason, !about_message};
}

void Sender::Move(const std::string& name, const std::string& folder) {
  const std::string to = opts_.outbox_dir + "/" + folder + "/" + name;
  // The target is on a path below the outbox, and a file of the same name there is replaced.
  if (rename((opts_.outbox_dir + "/" + name).c_str(), to.c_str()) != 0) {
    log_.Errorf("Failed to move mail %s to %s/: %s", name, folder, std::string(strerror(errno)));
    pending_[name].handled = true;
    return;
  }
  // The time a message was handled, which the sent folder's pruning reads.
  utimensat(AT_FDCWD, to.c_str(), nullptr, 0);
}

// The name must end in the four characters ".eml", which the listing in Round ensures: "a1.eml"
// gives "a1.reply". The reply is written before the move, and a failure to write it does not keep
// the message in the outbox.
void Sender::MoveToFailed(const std::string& name, const std::string& reply) {
  const std::string base = name.substr(0, name.size() - 4);
  if (auto written = WriteWhole(opts_.outbox_dir + "/failed/" + base + ".reply", reply + "\n");
      !written) {
    log_.Errorf("Failed to save the reply of mail %s: %v", name, written.error());
  }
  ++failed_;
  Move(name, "failed");
}

// Age counts from the time Move stamped on the file, not from when it was queued. Files in failed/
// are not pruned.
void Sender::PruneSent() {
  const std::string dir = opts_.outbox_dir + "/sent";
  const auto cutoff = std::chrono::system_clock::now() - opts_.keep_sent;
  int64_t removed = 0;
  for (const Entry& f : ListFiles(dir, ".eml")) {
    if (TimeOf(f.mtime) < cutoff && unlink((dir + "/" + f.name).c_str()) == 0)
      ++removed;
  }
  if (removed > 0)
    log_.Infof("Mail: removed %d sent messages older than %d days", removed,
               static_cast<int64_t>(opts_.keep_sent.count() / 86400));
}

// queued is the state after the current round; the other three are totals since this Sender was
// created.
void Sender::LogCounts(size_t queued) {
  log_.Infof("Mail outbox: %d queued, %d sent, %d retried, %d failed", queued, sent_, retried_,
             failed_);
}

}  // namespace mail

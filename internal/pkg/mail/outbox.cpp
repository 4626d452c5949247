/*
 * Saves a rendered message as a file of its own in the given directory. The text is written and
 * synced under a hidden temporary name and then renamed, so a reader looking for .eml files meets
 * only complete messages.
 */
#include "internal/pkg/mail/outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/uuid/uuid.hpp"

namespace mail {

Result<std::string> WriteToOutbox(const std::string& dir, const Message& m) {
  const std::string name = uuid::NewV4();
  const std::string tmp = dir + "/." + name + ".tmp";
  std::string path = dir + "/" + name + ".eml";
  // Rendered before the file is opened, so an invalid message leaves nothing on disk.
  auto rendered = Render(m);
  if (!rendered)
    return Fail(rendered.error());
  const std::string& text = *rendered;
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail("open " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so done marks where the next call goes on.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      std::string message = "write " + tmp;
      message.append(": ").append(std::strerror(errno));
      close(fd);
      unlink(tmp.c_str());
      return Fail(std::move(message));
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = std::strerror(errno);
    unlink(tmp.c_str());
    return Fail("save " + path + ": " + err);
  }
  return path;
}

}  // namespace mail

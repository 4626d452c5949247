#pragma once

#include <string>

#include "pkg/errors/error.hpp"

namespace mail {

struct Message {
  std::string from, to, subject, body;
};

// Writes the message as one .eml file (mode 0600) in dir: written to a temporary name, then
// renamed, so a reader never sees half a message. Blocking file I/O: run it on cpu::Run.
Result<std::string> WriteToOutbox(const std::string& dir, const Message& m);

}  // namespace mail

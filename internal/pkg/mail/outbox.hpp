#pragma once

#include <string>

#include "internal/pkg/mail/message.hpp"
#include "pkg/errors/error.hpp"

namespace mail {

// Writes the message (Render) as one .eml file (mode 0600) in dir: written to a temporary name,
// then renamed, so a reader (the sender among them) never sees half a message. Blocking file
// I/O: run it on cpu::Run.
Result<std::string> WriteToOutbox(const std::string& dir, const Message& m);

}  // namespace mail

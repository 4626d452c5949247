#pragma once

#include <string>
#include <string_view>

namespace uuid {

// A random (version 4) UUID as 36-character lower-case text.
std::string NewV4();
// A UUID's text as the database spells it (lower case), so another spelling of the same id
// finds it among ids read back.
std::string Canonical(std::string_view text);
// Random bytes from the kernel, as lower-case hex (2 characters per byte).
std::string RandomHex(size_t bytes);

}  // namespace uuid

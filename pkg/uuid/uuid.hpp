#pragma once

#include <string>

namespace uuid {

// A random (version 4) UUID as 36-character lower-case text.
std::string NewV4();
// Random bytes from the kernel, as lower-case hex (2 characters per byte).
std::string RandomHex(size_t bytes);

}  // namespace uuid

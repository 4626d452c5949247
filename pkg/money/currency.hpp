#pragma once

#include <string_view>

namespace money {

// Whether code is a currency code of ISO 4217 (upper case, as "NGN"); the codes that name no
// currency (XXX) or are kept for tests (XTS) are not.
bool IsCurrencyCode(std::string_view code);

}  // namespace money

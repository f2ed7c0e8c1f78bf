#pragma once

// Base64 decoding of printer payloads and stored printer lists.

#include <string>
#include <string_view>

namespace BrenvikDaemon {

// The standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"). Tab, line
// feed, carriage return and space are skipped; the first "=" ends the input,
// whatever follows; missing padding is accepted. `error` is cleared, and set
// on failure, when `out` holds no meaningful bytes.
bool base64_decode(std::string_view input, std::string& out, std::string& error);

}  // namespace BrenvikDaemon

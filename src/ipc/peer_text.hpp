#pragma once

// Texts that came from a peer (a slicer, a printer, the cloud), made safe to
// repeat in our own log lines and error messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace BrenvikDaemon {

// What a log line repeats of one peer text, and what an error message quotes.
inline constexpr std::size_t kLogTextLimit = 512;
inline constexpr std::size_t kQuoteLimit = 256;

// For every log line that repeats a peer's text: control characters (C0, DEL
// and the two-byte C1 forms) and the backslash are escaped, so that a peer
// can neither start a line of its own nor put a NUL into the file; a text
// longer than kLogTextLimit bytes is cut and says how long it was.
std::string log_text(std::string_view text);

// At most `limit` bytes of a peer's text, cut at a UTF-8 character boundary
// (a reply must stay valid UTF-8) and ending in "..." when cut.
std::string quote_excerpt(std::string_view text, std::size_t limit = kQuoteLimit);

}  // namespace BrenvikDaemon

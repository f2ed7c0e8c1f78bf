/*
 * Cuts peer text at UTF-8 character boundaries and, for logs, escapes control bytes one byte at a
 * time. Both public functions use head, which steps back from the limit past continuation bytes.
 */
#include "ipc/peer_text.hpp"

#include <cstdint>
#include <cstdio>

namespace BrenvikDaemon {

namespace {

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// The longest head of `text` of at most `limit` bytes that does not split a
// UTF-8 character.
std::string_view head(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

}  // namespace

std::string log_text(std::string_view text) {
    const std::string_view kept = head(text, kLogTextLimit);
    std::string out;
    out.reserve(kept.size() + 16);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(kept[i]);
        char escaped[8];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // NUL becomes "\x00"; escaped holds at most six characters plus the terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else if (c == 0xC2 && i + 1 < kept.size() && static_cast<std::uint8_t>(kept[i + 1]) >= 0x80 &&
                   static_cast<std::uint8_t>(kept[i + 1]) <= 0x9F) {
            // U+0080..U+009F, NEL among them, which some viewers break lines on.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<std::uint8_t>(kept[i + 1]));
            out += escaped;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    // Reports the original length: a 600-byte text keeps at most 512 bytes and ends in "...(600
    // bytes)".
    if (kept.size() < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string quote_excerpt(std::string_view text, std::size_t limit) {
    const std::string_view kept = head(text, limit);
    std::string out(kept);
    // The marker comes on top of the limit, so a cut result is up to limit + 3 bytes long.
    if (kept.size() < text.size()) out += "...";
    return out;
}

}  // namespace BrenvikDaemon

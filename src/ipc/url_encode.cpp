/*
 * Percent-encodes text byte by byte, so a multibyte UTF-8 character becomes one escape per byte:
 * "é" gives "%C3%A9" and a space gives "%20".
 */
#include "ipc/url_encode.hpp"

namespace BrenvikDaemon {

std::string url_encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // This is only a lower bound: each escaped byte adds two more characters.
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                          byte == '~';
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace BrenvikDaemon

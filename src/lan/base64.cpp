/*
 * Decodes standard Base64 by looking each character up in a compile-time table of 6-bit values.
 * Every four values are packed into 24 bits and emitted as three bytes, and a leftover of two or
 * three values yields one or two final bytes.
 */
#include "lan/base64.hpp"

#include <array>
#include <cstdint>

namespace BrenvikDaemon {

namespace {

// These markers lie outside the 0..63 range of real digit values, so a single table lookup
// classifies each character.
constexpr std::int8_t kSkip = -2;
constexpr std::int8_t kInvalid = -1;

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    for (unsigned char c : {'\t', '\n', '\r', ' '}) table[c] = kSkip;
    return table;
}

constexpr auto kTable = make_table();

}  // namespace

bool base64_decode(std::string_view input, std::string& out, std::string& error) {
    out.clear();
    error.clear();
    // This is an upper bound: every four characters give three bytes, plus up to two bytes from a
    // partial group.
    out.reserve(input.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int count = 0;
    for (const char ch : input) {
        if (ch == '=') break;
        const std::int8_t value = kTable[static_cast<unsigned char>(ch)];
        if (value == kSkip) continue;
        if (value == kInvalid) {
            error = "base64 input contains an invalid character";
            return false;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xff));
            out.push_back(static_cast<char>((group >> 8) & 0xff));
            out.push_back(static_cast<char>(group & 0xff));
            group = 0;
            count = 0;
        }
    }
    switch (count) {
    // A lone leftover value carries only 6 bits, which is less than one byte.
    case 1:
        error = "base64 input is truncated";
        return false;
    // Example: "QQ" gives 16 and 16, so group = 16<<6|16 = 1040, and 1040>>4 = 65 ("A"); the low 4
    // bits are padding.
    case 2:  // 12 bits: one byte
        out.push_back(static_cast<char>((group >> 4) & 0xff));
        break;
    case 3:  // 18 bits: two bytes
        out.push_back(static_cast<char>((group >> 10) & 0xff));
        out.push_back(static_cast<char>((group >> 2) & 0xff));
        break;
    default:
        break;
    }
    return true;
}

}  // namespace BrenvikDaemon

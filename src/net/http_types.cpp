/*
 * Compares header names with ASCII letter case folded, so HttpHeaders lookups ignore case.
 */
#include "net/http_types.hpp"

#include <algorithm>
#include <cctype>

namespace BrenvikDaemon {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Casting to unsigned char keeps tolower defined for bytes above 127.
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace BrenvikDaemon

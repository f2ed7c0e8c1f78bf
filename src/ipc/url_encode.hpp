#pragma once

// Percent-encoding shared by the cloud request URLs and the usage upload
// body; both peers expect the same unreserved set.

#include <string>

namespace BrenvikDaemon {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string url_encode(const std::string& text);

}  // namespace BrenvikDaemon

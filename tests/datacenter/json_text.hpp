#pragma once

// Test inputs written as JSON text: J(R"({"a":1})").

#include <nlohmann/json.hpp>

inline nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

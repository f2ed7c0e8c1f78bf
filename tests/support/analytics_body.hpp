#pragma once

// The analytics endpoint's side of a tracking upload: the form body
// "data_list=<URL-encoded Base64 of a gzip stream>&gzip=1" decoded back to
// the JSON array of records it carries.

#include <string>

#include <nlohmann/json.hpp>

namespace brenvik_test {

// "%XX" escapes decoded into `out`; false on a cut or non-hex escape.
bool percent_decode(const std::string& in, std::string& out);

// The JSON text inside a body; false with `error` set when any layer is
// malformed (form, percent escapes, Base64, gzip).
bool decode_analytics_text(const std::string& body, std::string& text, std::string& error);

// The records of a body; a discarded value when it does not decode.
nlohmann::json decode_analytics_body(const std::string& body);

}  // namespace brenvik_test

#pragma once

// Cloud replies kept as JSON files in tests/datacenter/data, shaped as the
// cloud sends them: candidate keys in both spellings, numbers as text,
// wrapped lists.

#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace brenvik_test {

inline nlohmann::json cloud_fixture(const std::string& name) {
    const std::string path = std::string(BRENVIK_DATACENTER_TEST_DATA) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing fixture " + path);
    return nlohmann::json::parse(in);
}

}  // namespace brenvik_test

#pragma once

// Sets (or, for nullopt, unsets) one environment variable for a scope and
// puts the old state back afterwards.

#include <cstdlib>
#include <optional>
#include <string>

namespace brenvik_test {

class EnvOverride {
public:
    EnvOverride(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name)) saved = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvOverride() {
        if (saved) setenv(name, saved->c_str(), 1);
        else unsetenv(name);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

}  // namespace brenvik_test

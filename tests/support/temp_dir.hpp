#pragma once

#include <filesystem>
#include <string>

namespace brenvik_test {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(const std::string& name) const { return root / name; }

private:
    std::filesystem::path root;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes a whole file, creating or truncating it; false when it fails.
bool write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace brenvik_test

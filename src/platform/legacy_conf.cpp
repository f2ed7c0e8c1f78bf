/*
 * Finds the user's home folder and reads the slicer's JSON configuration from it, bounded in size
 * and tolerant of trailing bytes.
 */
#include "platform/legacy_conf.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace BrenvikDaemon {

std::string password_db_home_dir() {
    long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, and 16 KiB is the starting size then.
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // A long entry needs a larger buffer; give up past 1 MiB.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

std::string home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    std::string from_db = password_db_home_dir();
    if (!from_db.empty()) return from_db;
    return "/tmp";
}

std::filesystem::path legacy_conf_path() {
    return std::filesystem::path(home_dir()) / "Library" / "Application Support" / "Tessalin" /
           "Tessalin.conf";
}

int load_legacy_conf_json(const std::filesystem::path& path, nlohmann::json& out) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return 1;
    // A FIFO would block the open and a device could read forever.
    if (!std::filesystem::is_regular_file(status)) return 2;

    std::ifstream in(path, std::ios::binary);
    if (!in) return 2;
    std::string text;
    char chunk[65536];
    // read fails on a short last block, but gcount still holds its bytes, so the loop appends them
    // before it stops.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Far beyond any real configuration: treat as damaged, not as memory to fill.
        if (text.size() > kMaxLegacyConfSize) return 3;
    }

    auto last_brace = text.rfind('}');
    if (last_brace == std::string::npos) return 3;
    text.resize(last_brace + 1);
    // With exceptions off, a parse error gives a discarded value, which is not an object and so
    // returns 3.
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return 3;
    out = std::move(parsed);
    return 0;
}

}  // namespace BrenvikDaemon

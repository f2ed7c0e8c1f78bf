// Arbitrary bytes as the two tracking spill files left by a last run. Start-up
// never crashes or throws, keeps every valid record (the first ones in memory,
// the rest in the overflow file, in order), and shut-down writes them all
// back, oldest first, one valid record per line.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "report/track_service.hpp"
#include "report/track_spill.hpp"

namespace {

namespace fs = std::filesystem;
using BrenvikDaemon::report::parse_spill_record;
using BrenvikDaemon::report::TrackService;
using BrenvikDaemon::report::TrackSettings;
using nlohmann::json;

fs::path make_folder() {
    std::error_code ec;
    fs::path base = "/dev/shm";
    if (!fs::is_directory(base, ec)) base = fs::temp_directory_path();
    std::string pattern = (base / "fuzz_track_spill.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

struct Harness {
    Harness() : root(make_folder()) {
        boost::log::core::get()->set_logging_enabled(false);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(instance().root, ec);
        });
    }
    static Harness& instance() {
        static Harness h;
        return h;
    }
    const fs::path root;
};

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// The records of a file's text as the service must read them: non-empty lines
// (the last one may lack its "\n") that hold valid JSON.
void collect(std::string_view text, std::vector<json>& out) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            if (auto record = parse_spill_record(line)) out.push_back(std::move(*record));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::vector<json> read_records(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<json> records;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) std::abort();  // every line the service writes ends in "\n"
        auto record = parse_spill_record(rest.substr(0, end));
        if (!record) std::abort();
        records.push_back(std::move(*record));
        rest.remove_prefix(end + 1);
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Harness& h = Harness::instance();
    if (size == 0) return 0;
    // The first byte says where the pending file ends and the overflow file begins.
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = bytes.size() * data[0] / 255;
    const fs::path folder = h.root / "track";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    write_bytes(folder / "pending_on_exit.jsonl", bytes.substr(0, split));
    write_bytes(folder / "overflow.jsonl", bytes.substr(split));

    std::vector<json> expected;
    collect(bytes.substr(0, split), expected);
    collect(bytes.substr(split), expected);

    TrackSettings settings;
    settings.queue_limit = 3;
    boost::asio::io_context io;
    TrackService track(io, "pc", folder, json::object(), settings);
    const std::size_t in_memory = std::min<std::size_t>(expected.size(), settings.queue_limit);
    if (track.queued_count() != in_memory) std::abort();
    if (track.overflow_count() != expected.size() - in_memory) std::abort();
    for (std::size_t i = 0; i < in_memory; ++i) {
        if (track.queued()[i] != expected[i]) std::abort();
    }
    if (fs::exists(folder / "pending_on_exit.jsonl")) std::abort();

    track.shutdown();
    if (expected.empty()) {
        if (fs::exists(folder / "pending_on_exit.jsonl")) std::abort();
        return 0;
    }
    if (read_records(folder / "pending_on_exit.jsonl") != expected) std::abort();
    if (fs::exists(folder / "overflow.jsonl")) std::abort();
    return 0;
}

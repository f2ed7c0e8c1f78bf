// Writers and readers of the printer's module sections, the user records and
// the material catalogue, on fully filled records of realistic size.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "datacenter/device_info.hpp"
#include "datacenter/firmware.hpp"
#include "datacenter/material_catalog.hpp"
#include "datacenter/multi_color_box.hpp"
#include "datacenter/user_messages.hpp"
#include "datacenter/user_records.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// Appends the decimal number to the stem, so `text("SKU-", 7)` gives "SKU-7"; the loops use it to
// keep repeated entries distinct.
std::string text(const char* stem, int i) { return std::string(stem).append(std::to_string(i)); }

// The values are given positionally, so they land in DeviceInfo's members in declaration order;
// reordering or adding members there shifts them or stops this from building.
DeviceInfo make_info() {
    return {"192.168.1.20", "V1.2.3.4", "http://192.168.1.20:80/upload", 0.4, "hardened steel", "textured PEI",
            "home-network", "aa:bb:cc:dd:ee:ff", 1, -57, 123456, 842, 25312.5, "g", "T-20261216-0001"};
}

Peripherie make_peripherie() { return {1, 1, 1, 1, 0, "/mnt/udisk", "/dev/sda1"}; }

// Builds four boxes, each adding one entry to `boxes`, `version_info` and `component_updates`. The
// printer's own entry is then appended, so `version_info` ends with 5 entries while the other two
// lists hold 4.
FirmwareVersion make_ota() {
    FirmwareVersion f{"V1.2.3.4", "P1.0.7", true, 2, "V1.3.0.0", "Better first layers and quieter fans.", false,
                      5, 3, 64, {}, {}, "upgrading", {}};
    for (int i = 0; i < 4; ++i) {
        f.boxes.push_back({i, true, 1, 20 * i, "B1.1.0", "B1.0.9", 120, 90});
        f.version_info.push_back({"box", i, "UNION-0001", text("CFS-", i), "HW2", "B1.0.9", "BP1.0"});
        f.component_updates.push_back({"box", i, "downloading", 10 * i, 3, 1, 40});
    }
    f.version_info.push_back({"printer", 0, "UNION-0001", "K2", "HW3", "V1.2.3.4", "P1.0.7"});
    return f;
}

// Four boxes of four slots each, 16 slot records in all; each box is copied into the module only
// after its inner loop has filled its slots.
MultiColorBoxModule make_boxes() {
    MultiColorBoxModule m{2, {}};
    for (int b = 0; b < 4; ++b) {
        MultiColorBox box{b, 1, 2, 1, 35, 41, 1, 215, 220, {1, 55, 240, 97}, {1, 2, 3, 0}, {}};
        for (std::uint32_t s = 0; s < 4; ++s) {
            box.slots.push_back({s, 1, 2, 3, {255, 128, 0, 255}, {{255, 128, 0, 255}, {0, 0, 0, 255}},
                                 "100001", "PLA", "Hyper PLA", "Brand", 1000, 76});
        }
        m.multi_color_box.push_back(box);
    }
    return m;
}

ExternalShelf make_shelf() {
    return {1, 2, 1, "PETG", {10, 20, 30, 255}, "Brand", "PETG HF", {{10, 20, 30, 255}}, 4, 1};
}

// Fifty messages, each with two nested entries. The flag alternates with `i % 2` and the timestamp
// rises by one per message, so no two items are identical.
UserMessages make_messages() {
    UserMessages m{{}, 12, 3, true};
    for (int i = 0; i < 50; ++i) {
        m.items.push_back({text("msg-", i), "Filament runout detected", "benchy", "benchy.gcode", "0300-0001", 2,
                           "2026-12-16 06:00:00", i % 2 == 0, 1765864800000 + i, "https://img.example/1.png",
                           {{"K2-office", "K2", "farm", "2026-12-16 05:59:00"}, {"K1-lab", "K1", "", ""}}});
    }
    return m;
}

// Sizes of the filled catalogue: 100 materials, 200 colours, 10 drying entries, 300 reasons
// carrying text in four languages, and 20 printers keyed "0" to "19".
MaterialCatalog make_catalog() {
    MaterialCatalog c;
    for (int i = 0; i < 100; ++i) c.material_list.push_back({i, "PLA", text("SKU-", i), "Basic", "Brand"});
    for (int i = 0; i < 200; ++i) c.color_list.push_back({text("c", i), text("Colour ", i), "#FF8000", {255, 128, 0}});
    for (int i = 0; i < 10; ++i) c.dry_list.push_back({i, "PLA", 55, 240});
    for (int i = 0; i < 300; ++i) {
        c.reason_list.push_back({i, 300 + i, "喷头堵塞", "Nozzle clog", "Düse verstopft", "Засор сопла", "error", 1, 2, 1,
                                 "https://wiki.example/errors/" + std::to_string(300 + i)});
    }
    for (int i = 0; i < 20; ++i) {
        c.printers[std::to_string(i)] = {i, i, text("Model ", i), {{0, 300}, {0, 110}, {0, 60}},
                                         {{180, 300}, {40, 110}, {0, 60}}, "https://wiki.example/model",
                                         {0, 25, 50, 75, 100}, {0, 1, 2, 3}};
    }
    return c;
}

// The 600- and 64-character strings give the auth record long token-sized fields rather than short
// placeholders.
UserAuth make_auth() {
    return {true, std::string(600, 'a'), std::string(64, 'b'), "", "", "", R"({"mobile":"13800000000"})",
            "https://api.example.com", "Global", "", "user@example.com", "en",
            {"api.example.com", "2.0.1.373", "0", "pcf"}};
}

// The record is built once before the loop, so each iteration times only the conversion into json
// through the type's `to_json`.
template <typename R, R (*make)()>
void BM_Write(benchmark::State& state) {
    const R record = make();
    for (auto _ : state) {
        json j = record;
        benchmark::DoNotOptimize(j);
    }
}

// The json is made from the factory's record once; each iteration reads it into a freshly
// default-constructed record, so that construction and destruction are timed along with
// `from_json`.
template <typename R, R (*make)()>
void BM_Read(benchmark::State& state) {
    const json j = make();
    for (auto _ : state) {
        R record;
        from_json(j, record);
        benchmark::DoNotOptimize(record);
    }
}

// Registers one write and one read benchmark per record type, with the factory passed as a
// template argument.
#define SECTION_BENCHMARKS(Record, make)        \
    BENCHMARK_TEMPLATE2(BM_Write, Record, make); \
    BENCHMARK_TEMPLATE2(BM_Read, Record, make)

SECTION_BENCHMARKS(DeviceInfo, make_info);
SECTION_BENCHMARKS(Peripherie, make_peripherie);
SECTION_BENCHMARKS(FirmwareVersion, make_ota);
SECTION_BENCHMARKS(MultiColorBoxModule, make_boxes);
SECTION_BENCHMARKS(ExternalShelf, make_shelf);
SECTION_BENCHMARKS(UserMessages, make_messages);
SECTION_BENCHMARKS(MaterialCatalog, make_catalog);
SECTION_BENCHMARKS(UserAuth, make_auth);

// The catalogue as stored: serialized text to record and back.
void BM_CatalogFileRoundTrip(benchmark::State& state) {
    // Serialized once outside the loop. Each iteration parses the text, reads it into a record and
    // serializes it again, and the byte rate counts the file's size once per iteration.
    const std::string file = json(make_catalog()).dump();
    for (auto _ : state) {
        MaterialCatalog c;
        from_json(json::parse(file), c);
        std::string again = json(c).dump();
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_CatalogFileRoundTrip);

}  // namespace

BENCHMARK_MAIN();

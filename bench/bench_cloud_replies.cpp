// The two large cloud replies: a printer list of 200 printers applied to a
// user who already holds them (the usual refresh), and a material catalogue
// whose reason list has 5,000 rows; each beside parsing the same reply alone.
// Log records at info and above are formatted and handed to a sink that drops
// them, as the daemon's file sink would receive them.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "datacenter/rules/cloud_catalog.hpp"
#include "datacenter/rules/cloud_printer_list.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// With synchronized_feeding the frontend calls consume under a lock. Each record that passes the
// filter pays that locking and formatting before it is discarded.
struct DropBackend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    void consume(const boost::log::record_view&) {}
};

// The static initialiser runs once per process, so calling this from several benchmarks adds only
// one sink. The filter rejects trace and debug records before they are built.
void quiet_logging() {
    static const bool once = [] {
        auto core = boost::log::core::get();
        core->add_sink(boost::make_shared<boost::log::sinks::synchronous_sink<DropBackend>>());
        core->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);
        return true;
    }();
    (void)once;
}

// The entries vary field types on purpose: model_id is a string, type_function_ids mixes numbers
// with the string "3", and feature values are booleans or integers. For i = 3: protocol_version 1,
// device_status 2, is_printing 0, model_id "40", chamber_support false.
std::string printer_list_reply(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"key", "SN-BENCH-" + std::to_string(10000 + i)},
                        {"machine_type", "FDM"},
                        {"name", "Printer " + std::to_string(i)},
                        {"model_name", "K2 Test"},
                        {"model_id", std::to_string(40 + i % 3)},
                        {"id", 900000 + i},
                        {"img", "https://img.invalid/k2.png"},
                        {"protocol_version", i % 2 == 0 ? 2 : 1},
                        {"device_status", 1 + i % 2},
                        {"is_printing", i % 3},
                        {"type_function_ids", {1, 2, "3", 5, 8}},
                        {"features",
                         {{{"name", "auto_leveling_support"}, {"value", true}},
                          {{"name", "camera_timelapse_support"}, {"value", 1}},
                          {{"name", "fod_support"}, {"value", false}},
                          {{"name", "chamber_support"}, {"value", i % 2 == 0}}}}});
    }
    // The top-level total equals the list length.
    return json{{"total", count}, {"list", list}}.dump();
}

// Builds a catalogue reply with the given number of reason rows, 50 material rows and 10 printer
// models with fan and temperature limits. Reason codes cycle "0" to "6". Each row carries four
// translated descriptions, so the reason list dominates the size.
std::string catalog_reply(int reasons) {
    json reason_list = json::array();
    for (int i = 0; i < reasons; ++i) {
        reason_list.push_back({{"id", 10000 + i},
                               {"reason", std::to_string(i % 7)},
                               {"desc_cn", "错误说明 " + std::to_string(i)},
                               {"descEn", "Error description " + std::to_string(i)},
                               {"desc_de", "Fehlerbeschreibung " + std::to_string(i)},
                               {"desc_ru", "Описание ошибки " + std::to_string(i)},
                               {"type", "error"},
                               {"push", 1},
                               {"uiStyle", "2"},
                               {"popup", 0},
                               {"help_url", "https://help.invalid/" + std::to_string(10000 + i)}});
    }
    json materials = json::array();
    for (int i = 0; i < 50; ++i) {
        materials.push_back({{"ver_num", i}, {"type_name", "PLA"}, {"sku", std::to_string(100000 + i)},
                             {"sub_type", "Matte"}, {"brand_name", "Brand"}});
    }
    json printers = json::array();
    for (int i = 0; i < 10; ++i) {
        printers.push_back({{"id", i},
                            {"machine_type", 40 + i},
                            {"name", "Model " + std::to_string(i)},
                            {"aux_fan_speed_limit", {0, 100}},
                            {"box_fan_level_limit", {1, 2, 3}},
                            {"temp_limit",
                             {{"nozzle_temp_limit", {0, 300}},
                              {"hotbed_temp_limit", {0, 110}},
                              {"chamber_temp_limit", {0, 60}}}}});
    }
    return json{{"material_list", materials}, {"reasonList", reason_list}, {"printer_list", printers}}.dump();
}

// Baseline for the apply benchmark: parsing alone. Bytes processed turns the time into a
// throughput.
void BM_PrinterList200ParseOnly(benchmark::State& state) {
    const std::string text = printer_list_reply(200);
    for (auto _ : state) {
        json j = json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrinterList200ParseOnly);

// The refresh of a user who holds the 200 printers already.
void BM_PrinterList200Apply(benchmark::State& state) {
    quiet_logging();
    const json reply = json::parse(printer_list_reply(200));
    // This untimed apply fills the user with all 200 printers. Every timed call then applies the
    // identical reply onto an already populated shadow.
    UserShadow user;
    apply_printer_list(user, reply, nullptr);
    for (auto _ : state) {
        // The result goes through DoNotOptimize so the call cannot be discarded.
        const bool applied = apply_printer_list(user, reply, nullptr);
        benchmark::DoNotOptimize(applied);
    }
}
BENCHMARK(BM_PrinterList200Apply);

void BM_MaterialCatalog5000ReasonsParseOnly(benchmark::State& state) {
    const std::string text = catalog_reply(5000);
    for (auto _ : state) {
        json j = json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaterialCatalog5000ReasonsParseOnly);

// Unlike the printer list there is no warm-up apply. The first iteration writes into an empty
// catalogue, and later ones apply the same reply onto the previous result.
void BM_MaterialCatalog5000ReasonsApply(benchmark::State& state) {
    quiet_logging();
    // Parsed once outside the loop, so only apply_material_catalog is timed.
    const json reply = json::parse(catalog_reply(5000));
    MaterialCatalog catalog;
    for (auto _ : state) {
        const bool applied = apply_material_catalog(catalog, reply);
        benchmark::DoNotOptimize(applied);
    }
}
BENCHMARK(BM_MaterialCatalog5000ReasonsApply);

}  // namespace

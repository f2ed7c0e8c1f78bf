/*
 * Checks how a cloud catalogue reply is merged into a MaterialCatalog by apply_material_catalog,
 * and how a model's limits reach a DeviceShadow through apply_limits_to_device and is_fdm_machine.
 * The catalogue tests start from a catalogue with one entry in every list, so each expectation can
 * show whether a reply replaced a list or left it alone. The limits test builds its own printer
 * map keyed by model id and makes a fresh device shadow per case. LogCapture pins the exact
 * diagnostic lines each path writes.
 */
#include "datacenter/rules/cloud_catalog.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// Every list holds one entry and there is one printer "OLD", so a list a reply leaves alone is
// non-empty and equal to this value, while a replaced one differs from it.
MaterialCatalog known_catalog() {
    MaterialCatalog c;
    c.material_list = {{1, "OLD", "1", "", ""}};
    c.color_list = {{"9", "Old", "#000000", {0, 0, 0}}};
    c.dry_list = {{9, "Old", 40, 60}};
    c.reason_list = {{9, 9, "", "Old", "", "", "", 0, 0, 0, ""}};
    c.printers["OLD"] = PrinterDef{};
    return c;
}

TEST(RulesCloudCatalog, ReplyFillsTheCatalogue) {
    brenvik_test::LogCapture log;
    MaterialCatalog c = known_catalog();
    // The fixture is applied onto the known catalogue; true is expected because this reply carries
    // usable lists.
    EXPECT_TRUE(apply_material_catalog(c, brenvik_test::cloud_fixture("cloud_material_catalog.json")));

    // The camelCase list, since the snake_case member is no list; numbers
    // written as text and texts written as numbers.
    const std::vector<MaterialDef> materials = {{12, "PLA", "100001", "Matte", "Brand"},
                                                {12, "PETG", "100002", "", ""},
                                                {0, "", "", "", ""}};
    // The third, all-default entry shows that an element is kept in its place as a default entry
    // rather than dropped from the list.
    EXPECT_EQ(c.material_list, materials);
    // Colour value and channels nested or at the top; only numbers, real
    // ones cut, an object's in key order.
    const std::vector<ColorDef> colors = {{"1", "Red", "#FF0000", {255, 0, 0}},
                                          {"2", "Green", "#00FF00", {0, 255, 0}},
                                          {"3", "Odd", "", {3, 1}}};
    EXPECT_EQ(c.color_list, colors);
    // The known dry entry 9 is gone, so the list is replaced whole rather than merged.
    EXPECT_EQ(c.dry_list, (std::vector<DryDef>{{4, "PLA", 55, 240}}));
    const std::vector<ReasonDef> reasons = {{10501, 2, "喷嘴堵塞", "Nozzle clogged", "Düse verstopft", "Засор сопла",
                                             "error", 1, 3, 0, "https://help.invalid/10501"}};
    EXPECT_EQ(c.reason_list, reasons);
    // The raw reason list is logged exactly once, as serialised JSON text.
    EXPECT_EQ(log.count_containing("http_user: material_catalog reason_list raw=[{\"descEn\":"), 1u);

    // Printers keyed by machine type text or model id; an element with
    // neither is left out and the old map is replaced.
    ASSERT_EQ(c.printers.size(), 2u);
    // The printer whose machine type is 5 is stored under the text key "5".
    const PrinterDef& k2 = c.printers.at("5");
    EXPECT_EQ(k2.id, 1);
    EXPECT_EQ(k2.machine_type, 5);
    EXPECT_EQ(k2.name, "K2 Test");
    EXPECT_EQ(k2.wiki_help_url, "https://wiki.invalid/k2");
    EXPECT_EQ(k2.aux_fan_speed_limit, (std::vector<std::int32_t>{0, 100}));
    EXPECT_TRUE(k2.box_fan_level_limit.empty());
    // Each pair is a range, so {0, 300} is a nozzle range whose upper end is 300.
    EXPECT_EQ(k2.temp_limit, (PrinterTempLimitSet{{0, 300}, {0, 110}, {0, 60}}));
    EXPECT_EQ(k2.free_temp_limit, (PrinterTempLimitSet{{300, 0}, {0, 0}, {0, 0}}));
    // This printer has no machine type, so its key is its model id and machine_type stays 0; no
    // limits were given, so temp_limit is default.
    const PrinterDef& k1 = c.printers.at("K1-TEST");
    EXPECT_EQ(k1.machine_type, 0);
    EXPECT_EQ(k1.box_fan_level_limit, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(k1.temp_limit, PrinterTempLimitSet{});
}

// Each reply is applied onto a copy of the known catalogue, and the letters say which lists were
// replaced.
TEST(RulesCloudCatalog, PartialAndUnusableReplies) {
    const MaterialCatalog known = known_catalog();
    const struct {
        const char* data;
        bool result;
        const char* replaced;  // the members that change, by first letter
    } kCases[] = {
        {"{}", false, ""},
        {"null", false, ""},
        {R"({"code": 500, "msg": "busy"})", false, ""},
        {R"({"materialList": []})", true, "m"},
        {R"({"color_list": null, "colorList": [], "dry_list": {}})", true, "c"},
        {R"({"reasonList": [1, "x"]})", true, "r"},
        // A printer list without one usable model keeps the known models.
        {R"({"printer_list": [{"name": "no key"}, 3]})", false, ""},
        {R"({"printerList": [{"modelId": "A"}], "dryList": [{}]})", true, "dp"},
    };
    // For example, {"reasonList": [1, "x"]} replaces the reason list with an empty one because
    // neither element is an object, while the other lists keep their known values.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        MaterialCatalog catalog = known;
        EXPECT_EQ(apply_material_catalog(catalog, json::parse(c.data)), c.result);
        const std::string replaced = c.replaced;
        EXPECT_EQ(catalog.material_list.empty(), replaced.find('m') != std::string::npos);
        EXPECT_EQ(catalog.color_list.empty(), replaced.find('c') != std::string::npos);
        // The dry list is compared with the known one rather than tested for emptiness, because
        // [{}] replaces it with one default entry, which is not empty.
        EXPECT_EQ(catalog.dry_list == known.dry_list, replaced.find('d') == std::string::npos);
        EXPECT_EQ(catalog.reason_list.empty(), replaced.find('r') != std::string::npos);
        EXPECT_EQ(catalog.printers == known.printers, replaced.find('p') == std::string::npos);
    }

    // A later model with the same key replaces the earlier one whole.
    MaterialCatalog catalog;
    // The text "7" and the number 7 give the same key, so the second element takes the place of
    // the first.
    apply_material_catalog(catalog, json::parse(R"({"printer_list": [
        {"machine_type": "7", "name": "first", "aux_fan_speed_limit": [1]},
        {"machineType": 7, "name": "second"}]})"));
    ASSERT_EQ(catalog.printers.size(), 1u);
    EXPECT_EQ(catalog.printers.at("7").name, "second");
    // No list is carried over from the earlier element: its aux limit of [1] is gone.
    EXPECT_TRUE(catalog.printers.at("7").aux_fan_speed_limit.empty());
}

// Printers are looked up by the device's model id, and each limit pair is read by its upper end.
TEST(RulesCloudCatalog, LimitsOntoADevice) {
    std::map<std::string, PrinterDef> printers;
    PrinterDef& chamber = printers["K2-TEST"];
    chamber.temp_limit = {{0, 300}, {0, 110}, {0, 60}};
    chamber.free_temp_limit = {{0, 350}, {0, 120}, {0, 0}};
    chamber.aux_fan_speed_limit = {0, 100};
    chamber.box_fan_level_limit = {1, 2, 3};
    PrinterDef& open = printers["K1-TEST"];
    open.temp_limit = {{0, 280}, {0, 100}, {0, 0}};

    // Chamber temperatures start non-zero so that clearing them can be seen.
    const auto device = [](const char* model, const char* machine_type) {
        DeviceShadow s;
        s.identity.device_id = "SN-TEST-0042";
        s.identity.model_id = model;
        s.identity.machine_type = machine_type;
        s.tempature.curr_chamber_temp = 30;
        s.tempature.target_chamber_temp = 45;
        return s;
    };

    // No definition: false and nothing changes.
    DeviceShadow unknown = device("K9-TEST", "FDM");
    const DeviceShadow before = unknown;
    // "K9-TEST" has no entry in the map, so the call returns false before anything is written.
    EXPECT_FALSE(apply_limits_to_device(unknown, printers));
    EXPECT_EQ(unknown, before);

    {
        brenvik_test::LogCapture log;
        DeviceShadow s = device("K2-TEST", "Fdm");
        s.fan.aux_fan_speed_pct = 40;
        EXPECT_TRUE(apply_limits_to_device(s, printers));
        // Taking the second number of each pair gives {300, 110, 60}.
        EXPECT_EQ(s.tempature.temp_limit, (TempLimit{300, 110, 60}));
        EXPECT_EQ(s.tempature.free_temp_limit, (TempLimit{350, 120, 0}));
        // The chamber is supported because its upper limit is 60, above zero, as the gate line
        // below reports.
        EXPECT_TRUE(s.tempature.chamber_supported);
        EXPECT_EQ(s.tempature.curr_chamber_temp, 30);
        EXPECT_TRUE(s.fan.aux_supported);
        EXPECT_TRUE(s.fan.box_supported);
        EXPECT_EQ(s.fan.aux_fan_speed_pct, 40);  // a known value stays
        EXPECT_EQ(s.fan.box_fan_speed_pct, 0);   // unknown becomes 0
        // The machine type "Fdm" counts as FDM, and fan_reported is false, so the model fan is set
        // to 0.
        EXPECT_EQ(s.fan.fan_speed_pct, 0);       // an FDM printer's model fan
        EXPECT_EQ(log.count("data_center: [chamber-gate] device=SN-TEST-0042 model_id=K2-TEST chamber_limit_max=60 "
                            "chamber_supported=1"),
                  1u);
        EXPECT_EQ(log.count("data_center: [fan-gate] device=SN-TEST-0042 model_id=K2-TEST machine_type=Fdm "
                            "aux_limit_size=2 box_limit_size=3 aux_supported=1 box_supported=1 fan_reported=0 "
                            "fan.model=0 fan.aux=40 fan.box=0"),
                  1u);
        // Again: true, nothing changes, nothing logged.
        log.clear();
        const DeviceShadow applied = s;
        // The second call finds every value already in place, so it writes no line.
        EXPECT_TRUE(apply_limits_to_device(s, printers));
        EXPECT_EQ(s, applied);
        EXPECT_TRUE(log.lines().empty());
    }

    // No chamber: temperatures cleared; the flag was false already, so no
    // gate line. No fan limits: both fans unsupported.
    {
        brenvik_test::LogCapture log;
        // The trailing space makes this machine type not FDM, which is why the model fan is left
        // at -1 below.
        DeviceShadow s = device("K1-TEST", "FDM ");
        s.fan.aux_fan_speed_pct = 40;
        EXPECT_TRUE(apply_limits_to_device(s, printers));
        EXPECT_FALSE(s.tempature.chamber_supported);
        EXPECT_EQ(s.tempature.curr_chamber_temp, 0);
        EXPECT_EQ(s.tempature.target_chamber_temp, 0);
        EXPECT_FALSE(s.fan.aux_supported);
        EXPECT_FALSE(s.fan.box_supported);
        // With no fan limits, the aux speed of 40 is replaced by -1, like the other two fans.
        EXPECT_EQ(s.fan.aux_fan_speed_pct, -1);
        EXPECT_EQ(s.fan.box_fan_speed_pct, -1);
        EXPECT_EQ(s.fan.fan_speed_pct, -1);  // "FDM " is no FDM machine type
        EXPECT_EQ(log.count_containing("[chamber-gate]"), 0u);
        EXPECT_EQ(log.count_containing("data_center: [fan-gate] device=SN-TEST-0042"), 1u);
    }

    // A printer that has reported its fans keeps its model fan as reported.
    DeviceShadow reported = device("K2-TEST", "FDM");
    reported.fan.fan_reported = true;
    // Without fan_reported the model fan would be set to 0, as in the K2-TEST case above.
    apply_limits_to_device(reported, printers);
    EXPECT_EQ(reported.fan.fan_speed_pct, -1);
}

TEST(RulesCloudCatalog, FdmMachineType) {
    // The match ignores case but must be exact: no spaces are trimmed and no prefix or longer word
    // is accepted.
    for (const char* yes : {"FDM", "fdm", "Fdm", "fDm"}) EXPECT_TRUE(is_fdm_machine(yes)) << yes;
    for (const char* no : {"", "FDM ", " FDM", "SLA", "FDMX", "fd"}) EXPECT_FALSE(is_fdm_machine(no)) << no;
}

}  // namespace

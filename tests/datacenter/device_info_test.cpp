/*
 * Checks how DeviceInfo and Peripherie convert to and from nlohmann::json. A default record must
 * write every key, and a filled record must read back equal. Table cases then feed JSON through
 * the shared record_cases helper. These cover type coercion, out-of-range numbers, stopping at the
 * first bad key and ignoring non-object input. The reader keeps the values of keys that are
 * absent.
 */
#include "datacenter/device_info.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_cases.hpp"

namespace {

using BrenvikDaemon::dc::DeviceInfo;
using BrenvikDaemon::dc::Peripherie;
using nlohmann::json;
using record_cases::expect_read_patch;

using record_cases::kNumber;
using record_cases::kString;

// The expected text lists keys alphabetically because nlohmann::json keeps object keys sorted, so
// the order of the struct's fields has no effect on it.
TEST(DeviceInfo, DefaultsWriteEveryKey) {
    const json info = DeviceInfo{};
    EXPECT_EQ(info.dump(),
              R"({"bssid":"","file_upload_url":"","firmware_version":"","hotbed_material":"","ip":"",)"
              R"("last_taskid":"","material_unit":"","material_used_value":0.0,"net_type":0,)"
              R"("nozzle_diameter":0.0,"nozzle_material":"","print_count":0,"print_total_minutes":0,)"
              R"("ssid":"","wifi_signal_strength":0})");
    EXPECT_EQ(json(Peripherie{}).dump(),
              R"({"camera":0,"chamber":0,"mount_path":"","multiColorBox":0,"ret_code":0,"udisk":0,"usb_path":""})");
}

TEST(DeviceInfo, RoundTrip) {
    // The std::int64_t argument is larger than 32 bits, so the round trip also shows a 64-bit
    // field is written and read without loss.
    const DeviceInfo info{"192.168.1.20", "1.2.3", "http://192.168.1.20/upload", 0.4, "hardened steel", "PEI",
                          "home", "aa:bb:cc:dd:ee:ff", 1, -57, std::int64_t{123456789012}, 321, 1234.5, "g", "task-9"};
    DeviceInfo back;
    from_json(json(info), back);
    EXPECT_EQ(back, info);

    const Peripherie p{1, 1, 1, 1, -3, "/mnt/udisk", "/dev/sda1"};
    Peripherie p_back;
    from_json(json(p), p_back);
    EXPECT_EQ(p_back, p);
}

TEST(DeviceInfo, ConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* patch;
    } kCases[] = {
        {R"({"ip":1,"firmware_version":"x"})", kString + std::string("number"), "{}"},
        {R"({"net_type":true,"print_count":false})", "", R"({"net_type":1})"},
        {R"({"print_total_minutes":true})", kNumber + std::string("boolean"), "{}"},
        {R"({"print_total_minutes":90.9,"wifi_signal_strength":-60.7})", "",
         R"({"print_total_minutes":90,"wifi_signal_strength":-60})"},
        {R"({"print_total_minutes":-1e300,"print_count":1e300})", "",
         R"({"print_total_minutes":-9223372036854775808,"print_count":2147483647})"},
        {R"({"nozzle_diameter":1,"material_used_value":2.5})", "", R"({"nozzle_diameter":1.0,"material_used_value":2.5})"},
        {R"({"nozzle_diameter":false})", kNumber + std::string("boolean"), "{}"},
        {R"({"ip":"i","firmware_version":"f","file_upload_url":"u","nozzle_diameter":0.6,"nozzle_material":"n",)"
         R"("hotbed_material":"h","ssid":null,"bssid":"b"})",
         kString + std::string("null"),
         R"({"ip":"i","firmware_version":"f","file_upload_url":"u","nozzle_diameter":0.6,"nozzle_material":"n",)"
         R"("hotbed_material":"h"})"},
        {R"({"net_type":"1"})", kNumber + std::string("string"), "{}"},
        {R"([{"ip":"x"}])", "", "{}"},
        {R"("ip")", "", "{}"},
    };
    for (const auto& c : kCases) expect_read_patch<DeviceInfo>(c.input, c.error, c.patch);
}

// The integer 1 given for nozzle_diameter must still be written back as a JSON real, not an
// integer.
TEST(DeviceInfo, ReaderKeepsValuesOfMissingKeysAndStoresRealsAsReals) {
    DeviceInfo info;
    info.ssid = "kept";
    from_json(json::parse(R"({"nozzle_diameter":1})"), info);
    EXPECT_EQ(info.ssid, "kept");
    EXPECT_TRUE(json(info)["nozzle_diameter"].is_number_float());
}

// Peripherie takes booleans and reals for its integer fields. A top-level null is ignored without
// error.
TEST(Peripherie, ConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* patch;
    } kCases[] = {
        // Only the section's own spelling is read.
        {R"({"multi_color_box":1})", "", "{}"},
        {R"({"multiColorBox":1,"camera":true,"udisk":2.9,"ret_code":-1})", "",
         R"({"multiColorBox":1,"camera":1,"udisk":2,"ret_code":-1})"},
        {R"({"chamber":"yes"})", kNumber + std::string("string"), "{}"},
        {R"({"camera":1,"mount_path":null})", kString + std::string("null"), R"({"camera":1})"},
        {"null", "", "{}"},
    };
    for (const auto& c : kCases) expect_read_patch<Peripherie>(c.input, c.error, c.patch);
}

}  // namespace

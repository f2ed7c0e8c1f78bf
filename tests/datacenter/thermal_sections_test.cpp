/*
 * Tests how the Temperatures, Fans, LightModule and Camera sections convert to and from JSON. The
 * default test pins the exact dump text, including nested objects that are written in full even
 * when all their values are zero. The round-trip test feeds fully set JSON through
 * expect_round_trip. The conversion tables go through `run`, which reads each input into a seeded
 * value; each row gives the input, the error it should report (empty for none) and the keys
 * expected afterwards.
 */
#include "datacenter/thermal_sections.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;
using namespace record_cases;

TEST(ThermalSections, Defaults) {
    // Fan speeds default to -1 and fan_status to 1. The three support flags are not among the four
    // written keys.
    EXPECT_EQ(json(Fans{}).dump(), R"({"aux_fan_speed_pct":-1,"box_fan_speed_pct":-1,"fan_speed_pct":-1,"fan_status":1})");
    EXPECT_EQ(json(Temperatures{}).dump(),
              R"({"chamber_hold_status":{"duration":0,"remain_time":0,"status":0},"chamber_supported":false,)"
              R"("curr_chamber_temp":0.0,"curr_hotbed_temp":0.0,"curr_nozzle_temp":0.0,)"
              R"("free_temp_limit":{"bed_max":0,"chamber_max":0,"nozzle_max":0},"target_chamber_temp":0.0,)"
              R"("target_hotbed_temp":0.0,"target_nozzle_temp":0.0,"temp_limit":{"bed_max":0,"chamber_max":0,"nozzle_max":0}})");
    EXPECT_EQ(json(LightModule{}).dump(), R"({"lights":[]})");
    EXPECT_EQ(json(Camera{}).dump(), R"({"camera_light_support":false,"view_url":""})");
    const Fans fans;
    EXPECT_TRUE(fans.aux_supported);
    EXPECT_TRUE(fans.box_supported);
    EXPECT_FALSE(fans.fan_reported);
}

TEST(ThermalSections, RoundTrip) {
    expect_round_trip<Temperatures>(json::parse(
        R"({"chamber_hold_status":{"duration":600,"remain_time":300,"status":1},"chamber_supported":true,)"
        R"("curr_chamber_temp":35.5,"curr_hotbed_temp":59.8,"curr_nozzle_temp":214.6,)"
        R"("free_temp_limit":{"bed_max":100,"chamber_max":60,"nozzle_max":300},"target_chamber_temp":40.0,)"
        R"("target_hotbed_temp":60.0,"target_nozzle_temp":215.0,"temp_limit":{"bed_max":110,"chamber_max":65,"nozzle_max":320}})"));
    expect_round_trip<Fans>(json::parse(R"({"aux_fan_speed_pct":50,"box_fan_speed_pct":20,"fan_speed_pct":100,"fan_status":0})"));
    expect_round_trip<LightModule>(json::parse(
        R"({"lights":[{"brightness":80,"status":1,"type":1},{"brightness":0,"status":0,"type":3}]})"));
    expect_round_trip<Camera>(json::parse(R"({"camera_light_support":true,"view_url":"rtsp://10.0.0.2/live"})"));
}

TEST(ThermalSections, Conversions) {
    // Seeding nozzle_max 300 and status 2 lets the rows show that nested values survive partial,
    // null or wrongly typed input.
    Temperatures temps;
    temps.temp_limit.nozzle_max = 300;
    temps.chamber_hold_status.status = 2;
    run(temps, {
                   {"null", "", "{}"},
                   {R"({"curr_nozzle_temp":true})", kNumberBoolean, R"({"curr_nozzle_temp":0.0})"},
                   {R"({"curr_nozzle_temp":215})", "", R"({"curr_nozzle_temp":215.0})"},
                   {R"({"temp_limit":null,"chamber_hold_status":[1]})", "",
                    R"({"temp_limit":{"bed_max":0,"chamber_max":0,"nozzle_max":300},"chamber_hold_status":{"duration":0,"remain_time":0,"status":2}})"},
                   {R"({"temp_limit":{"bed_max":99.9}})", "", R"({"temp_limit":{"bed_max":99,"chamber_max":0,"nozzle_max":300}})"},
                   {R"({"chamber_supported":1})", kBooleanNumber, "{}"},
                   {R"({"target_nozzle_temp":210,"curr_hotbed_temp":"60","target_hotbed_temp":60})", kNumberString,
                    R"({"target_nozzle_temp":210.0,"curr_hotbed_temp":0.0,"target_hotbed_temp":0.0})"},
               });

    Fans fans;
    fans.aux_supported = false;
    fans.fan_reported = true;
    run(fans, {
                  {R"({"fan_speed_pct":42.7})", "", R"({"fan_speed_pct":42})"},
                  {R"({"fan_speed_pct":true})", "", R"({"fan_speed_pct":1})"},
                  {R"({"fan_speed_pct":null})", kNumberNull, R"({"fan_speed_pct":-1})"},
                  {R"({"aux_supported":true,"box_supported":false,"fan_reported":false})", "", "{}"},
              });
    Fans read;
    read.aux_supported = false;
    // Calling from_json directly shows the same rule: the flags keep their prior values, only
    // fan_status is taken, and writing gives four keys.
    from_json(json::parse(R"({"aux_supported":true,"box_supported":false,"fan_reported":true,"fan_status":0})"), read);
    EXPECT_FALSE(read.aux_supported);
    EXPECT_TRUE(read.box_supported);
    EXPECT_FALSE(read.fan_reported);
    EXPECT_EQ(read.fan_status, 0);
    EXPECT_EQ(json(read).size(), 4u);

    LightModule lights;
    // The fields go in the order type, status, brightness, so {3, 1, 50} dumps as type 3, status
    // 1, brightness 50.
    lights.lights = {{3, 1, 50}};
    run(lights, {
                    {R"({"lights":{}})", kArrayObject, R"({"lights":[{"brightness":50,"status":1,"type":3}]})"},
                    {R"({"lights":[]})", "", R"({"lights":[]})"},
                    {R"({"lights":[2,{"type":1,"brightness":80.5}]})", "",
                     R"({"lights":[{"brightness":0,"status":0,"type":0},{"brightness":80,"status":0,"type":1}]})"},
                });

    Camera camera;
    run(camera, {
                    {R"({"view_url":5})", kStringNumber, "{}"},
                    {R"({"camera_light_support":"yes"})", "[json.exception.type_error.302] type must be boolean, but is string", "{}"},
                });
}

}  // namespace

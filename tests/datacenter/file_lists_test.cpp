/*
 * Checks the JSON conversions of the device file and video lists. It fixes the exact default
 * output and round-trips filled lists. It then drives the run table over inputs that show how
 * records, counts and narrow integers are coerced and what a refused value leaves behind.
 */
#include "datacenter/file_lists.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;
using namespace record_cases;

TEST(FileLists, DefaultsAndRoundTrip) {
    // The keys come out sorted, as nlohmann::json orders object keys.
    EXPECT_EQ(json(DeviceFileList{}).dump(), R"({"current":0,"pages":0,"records":[],"total":0})");
    EXPECT_EQ(json(DeviceVideoList{}).dump(), R"({"records":[]})");
    EXPECT_EQ(json(DeviceFileItem{}).dump(), R"({"filename":"","is_dir":false,"plate_number":0,"size":0,"timestamp":0})");
    EXPECT_EQ(json(DeviceVideoItem{}).dump(),
              R"({"create_time":0,"duration":0,"file_image":"","file_key":"","filename":"","size":0})");

    // size 9007199254740993 is 2^53+1, which a double cannot hold exactly, so the round trip
    // proves size stays an integer; plate_number and timestamp take negatives.
    expect_round_trip<DeviceFileList>(json::parse(R"({"current":2,"pages":5,"total":48,"records":[
        {"filename":"a.gcode","is_dir":false,"plate_number":-2,"size":9007199254740993,"timestamp":1700000000},
        {"filename":"dir","is_dir":true,"plate_number":32767,"size":0,"timestamp":-1}]})"));
    expect_round_trip<DeviceVideoList>(json::parse(R"({"records":[
        {"create_time":4294967295,"duration":12,"file_image":"i.jpg","file_key":"k","filename":"v.mp4","size":1}]})"));
    // create_time set to 4294967295 (2^32-1); duration must be written as an unsigned number.
    const json video = DeviceVideoItem{4294967295u, 1, 0, "", "", ""};
    EXPECT_TRUE(video.at("duration").is_number_unsigned());
}

TEST(FileLists, Conversions) {
    DeviceFileList list;
    // The start list holds one record named "keep", so rows show whether a refused read keeps it.
    list.records = {{true, 1, 2, 3, "keep"}};
    // A non-object element ("x") becomes a default record rather than an error. pages takes true
    // as 1, while size and is_dir refuse the wrong kind and keep the start list. plate_number
    // keeps its low 16 bits: 65537 becomes 1, and 70000.5 truncates to 70000, then 70000-65536 =
    // 4464; total 4294967296.0 wraps to 0.
    run(list, {
                  {R"("x")", "", "{}"},
                  {R"({"records":["x",{"filename":"b","plate_number":-2}]})", "",
                   R"({"records":[{"filename":"","is_dir":false,"plate_number":0,"size":0,"timestamp":0},
                                  {"filename":"b","is_dir":false,"plate_number":-2,"size":0,"timestamp":0}]})"},
                  {R"({"records":null})", kArrayNull, R"({"records":[{"filename":"keep"}]})"},
                  {R"({"total":3})", "", R"({"total":3,"records":[{"filename":"keep"}]})"},
                  {R"({"records":[{"size":1.9}]})", "", R"({"records":[{"size":1}]})"},
                  {R"({"records":[{"size":true}]})", kNumberBoolean, R"({"records":[{"filename":"keep"}]})"},
                  {R"({"records":[{"is_dir":1}]})", kBooleanNumber, R"({"records":[{"filename":"keep"}]})"},
                  {R"({"pages":true,"current":2.9})", "", R"({"pages":1,"current":2})"},
                  // Narrow integers keep the low bits that fit, reals included.
                  {R"({"records":[{"plate_number":65537}]})", "", R"({"records":[{"plate_number":1}]})"},
                  {R"({"records":[{"plate_number":70000.5}]})", "", R"({"records":[{"plate_number":4464}]})"},
                  {R"({"total":4294967296.0})", "", R"({"total":0})"},
              });

    DeviceVideoList videos;
    // duration drops its fraction (12.7 to 12), and -1 and -1.5 both wrap create_time to
    // 4294967295; a number for file_key or an object for records is refused.
    run(videos, {
                    {R"({"records":[{"duration":12.7,"create_time":-1}]})", "",
                     R"({"records":[{"duration":12,"create_time":4294967295,"file_image":"","file_key":"","filename":"","size":0}]})"},
                    {R"({"records":[{"create_time":-1.5}]})", "", R"({"records":[{"create_time":4294967295}]})"},
                    {R"({"records":[{"file_key":1}]})", kStringNumber, R"({"records":[]})"},
                    {R"({"records":{}})", kArrayObject, R"({"records":[]})"},
                });
    DeviceVideoItem item;
    from_json(json::parse(R"({"duration":12.7})"), item);
    // A duration read from a real is written back as the unsigned integer 12.
    EXPECT_EQ(json(item).at("duration").dump(), "12");
    EXPECT_TRUE(json(item).at("duration").is_number_unsigned());
}

}  // namespace

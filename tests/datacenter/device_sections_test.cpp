/*
 * Runs conversion checks over DeviceIdentity, DeviceRuntimeStatus, RunningNotice, LanTransport and
 * CloudMeta. It uses the record_cases helpers expect_round_trip and run along with the shared
 * error constants. Each run call starts from a record with some fields preset. It then applies
 * rows of input, expected error and expected patch. This shows which earlier values survive a
 * partial or failed read. These sections treat integer overflow differently from DeviceInfo, and
 * they replace or keep whole lists.
 */
#include "datacenter/device_sections.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;
using namespace record_cases;

// Default list fields are written as empty JSON arrays rather than being left out.
TEST(DeviceSections, DefaultsWriteEveryKey) {
    EXPECT_EQ(json(DeviceIdentity{}).dump(),
              R"({"cn_code":"","create_time":0,"device_id":"","mac_key":"","machine_type":"","model_id":"",)"
              R"("model_name":"","name":"","usn":""})");
    EXPECT_EQ(json(DeviceRuntimeStatus{}).dump(),
              R"({"online_state":"","running_notice":[],"running_state":"","running_state_l2":"",)"
              R"("running_state_l3":""})");
    EXPECT_EQ(json(RunningNotice{}).dump(), R"({"code":0,"level":0,"message":""})");
    EXPECT_EQ(json(LanTransport{}).dump(),
              R"({"ca":"","cert":"","client_id":"","device_status":0,"ip":"","is_printing":0,"key":"","mac":"",)"
              R"("password":"","port":0,"url":"","username":""})");
    EXPECT_EQ(json(CloudMeta{}).dump(), R"({"cloud_https_list":[],"img":"","printer_id":0,"type_function_ids":[]})");
}

TEST(DeviceSections, RoundTrip) {
    expect_round_trip<DeviceIdentity>(json::parse(
        R"({"cn_code":"CN1","create_time":1700000000123,"device_id":"d1","mac_key":"aa:bb","machine_type":"fdm",)"
        R"("model_id":"m1","model_name":"Model One","name":"desk","usn":"AABB"})"));
    expect_round_trip<DeviceRuntimeStatus>(json::parse(
        R"({"online_state":"online","running_notice":[{"code":-3,"level":2,"message":"jam"}],)"
        R"("running_state":"busy","running_state_l2":"printing","running_state_l3":"heating"})"));
    expect_round_trip<LanTransport>(json::parse(
        R"({"ca":"CA","cert":"CERT","client_id":"c","device_status":1,"ip":"192.168.1.5","is_printing":2,)"
        R"("key":"KEY","mac":"aa","password":"pw","port":8883,"url":"ssl://192.168.1.5:8883","username":"u"})"));
    // printer_id is 2^53 + 1, which a double cannot hold exactly, so the round trip shows the
    // value stays an integer throughout.
    expect_round_trip<CloudMeta>(json::parse(
        R"({"cloud_https_list":["a","b"],"img":"https://x/p.png","printer_id":9007199254740993,)"
        R"("type_function_ids":[1,-2,2147483647]})"));
}

// Arrays, strings and null at the top level leave the record untouched. create_time is cut toward
// zero, rejects booleans and clamps -1e300 to the int64 minimum. In the device_id row, device_id
// is set before name fails, and usn is never reached.
TEST(DeviceSections, IdentityConversions) {
    DeviceIdentity start;
    start.name = "old";
    run(start, {
                   {"[]", "", "{}"},
                   {R"("x")", "", "{}"},
                   {"null", "", "{}"},
                   {R"({"create_time":1700000000.7})", "", R"({"create_time":1700000000,"name":"old"})"},
                   {R"({"create_time":true})", kNumberBoolean, "{}"},
                   {R"({"create_time":-1e300})", "", R"({"create_time":-9223372036854775808})"},
                   // Fields before the failing key keep their new values, later ones stay.
                   {R"({"device_id":"d","name":7,"usn":"u"})", kStringNumber, R"({"device_id":"d","usn":""})"},
                   {R"({"name":null})", kStringNull, R"({"name":"old"})"},
               });
}

// Here port accepts booleans, unlike create_time. Large values wrap modulo 2^32 instead of
// clamping. 4294967297 is 2^32 + 1 and gives 1. 4294967301.9 cuts to 2^32 + 5 and gives 5.
// 2147483648 wraps to -2147483648, and 1e300 gives 0. Keys missing from the input keep the preset
// ip, password and port.
TEST(DeviceSections, LanConversions) {
    LanTransport start;
    start.ip = "10.0.0.1";
    start.password = "secret";
    start.port = 1;
    run(start, {
                   {R"({"port":true})", "", R"({"port":1})"},
                   {R"({"port":false})", "", R"({"port":0})"},
                   {R"({"port":1883.9})", "", R"({"port":1883})"},
                   {R"({"port":-7.9})", "", R"({"port":-7})"},
                   {R"({"port":"1883"})", kNumberString, R"({"port":1})"},
                   // Cut to 32 bits, whether the number came as an integer or a real.
                   {R"({"port":4294967297})", "", R"({"port":1})"},
                   {R"({"port":4294967301.9})", "", R"({"port":5})"},
                   {R"({"device_status":2147483648})", "", R"({"device_status":-2147483648})"},
                   {R"({"is_printing":1e300})", "", R"({"is_printing":0})"},
                   {R"({"ip":"192.168.0.9"})", "", R"({"ip":"192.168.0.9","password":"secret","port":1})"},
               });
}

TEST(DeviceSections, StatusAndNotices) {
    DeviceRuntimeStatus start;
    start.running_notice = {{1, "keep", 1}};
    run(start, {
                   {R"({"online_state":"online","status_key":"busy"})", "",
                    R"({"online_state":"online","running_notice":[{"code":1,"level":1,"message":"keep"}]})"},
                   {R"({"running_notice":{}})", kArrayObject, R"({"running_notice":[{"code":1,"level":1,"message":"keep"}]})"},
                   {R"({"running_notice":[]})", "", R"({"running_notice":[]})"},
                   {R"({"running_notice":[{"code":5},7]})", "",
                    R"({"running_notice":[{"code":5,"level":0,"message":""},{"code":0,"level":0,"message":""}]})"},
                   {R"({"running_notice":[{"code":2.5,"level":true}]})", "",
                    R"({"running_notice":[{"code":2,"level":1,"message":""}]})"},
                   // A bad element keeps the whole old list.
                   {R"({"running_notice":[{"code":5},{"message":3}]})", kStringNumber,
                    R"({"running_notice":[{"code":1,"level":1,"message":"keep"}]})"},
               });
    // An unknown key such as status_key is skipped, so the record stays equal to a default one.
    DeviceRuntimeStatus with_key;
    from_json(json::parse(R"({"status_key":"busy"})"), with_key);
    EXPECT_TRUE(with_key == DeviceRuntimeStatus{});
}

// An element of the wrong type rejects the whole list and keeps the previous one. This also holds
// for a null list, even though a top-level null is accepted elsewhere. In type_function_ids,
// 4294967298 wraps to 2 and 2.9 cuts to 2. printer_id rejects booleans but cuts 12.9 to 12.
TEST(DeviceSections, CloudLists) {
    CloudMeta start;
    start.type_function_ids = {9};
    start.cloud_https_list = {"keep"};
    run(start, {
                   {R"({"type_function_ids":[1,"2"]})", kNumberString, R"({"type_function_ids":[9]})"},
                   {R"({"type_function_ids":[1,true,2.9,4294967298]})", "", R"({"type_function_ids":[1,1,2,2]})"},
                   {R"({"type_function_ids":null})", kArrayNull, R"({"type_function_ids":[9]})"},
                   {R"({"cloud_https_list":["a",1]})", kStringNumber, R"({"cloud_https_list":["keep"]})"},
                   {R"({"cloud_https_list":[]})", "", R"({"cloud_https_list":[]})"},
                   {R"({"printer_id":true})", kNumberBoolean, "{}"},
                   {R"({"printer_id":12.9,"img":"i"})", "", R"({"printer_id":12,"img":"i"})"},
               });
}

}  // namespace

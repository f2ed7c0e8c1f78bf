/*
 * Table-driven checks of the v1 firmware rules: how a box id is read from an OTA topic, which
 * component an OTA frame belongs to, and when a report counts as a multi-colour box's. Most cases
 * run frames built by v1_frame through apply_v1 on a fresh v1_shadow, so each test starts from the
 * same state. Version reports fill shadow.ota.version_info. Box entries whose box is not yet known
 * wait under id -1 until apply_v1_multicolorbox ties them to a listed box. Progress frames fill
 * ota.component_updates, and only the printer's figures reach the top-level ota fields.
 */
#include "datacenter/rules/v1_firmware.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "datacenter/rules/v1_modules.hpp"
#include "datacenter/v1_frames.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using brenvik_test::apply_v1;
using brenvik_test::v1_frame;
using brenvik_test::v1_shadow;
using nlohmann::json;

// Shared base topic whose last segments before ota act as the model and the device, as the later
// version_info entries (K1-TEST) and the log line (dev=SN-V1-0001) show; tests append tails such
// as /multiColorBox/N to it.
const std::string kOtaTopic = "brenvik/brenvikCloud/v1/printer/public/K1-TEST/SN-V1-0001/ota";

// Builds a listed box with only id and model set, so BoxReportRecognised can make a report a box's
// through the model of a known box alone.
MultiColorBox box(std::int32_t id, std::uint32_t model_id) {
    MultiColorBox b;
    b.id = id;
    b.model_id = model_id;
    return b;
}

// v1_box_id_from_topic needs the exact, case-sensitive multiColorBox segment followed directly by
// a number. A leading space or plus sign is accepted, text after the digits is ignored, and the
// value must fit in 32 bits. A negative number is still written to id but reports not found, as
// the -1 row shows; every other failure leaves id untouched.
TEST(RulesV1Firmware, BoxIdFromTopic) {
    const struct {
        const char* tail;
        bool found;
        std::int32_t id;  // stored even when not found, -99 when untouched
    } kCases[] = {
        {"/ota/multiColorBox/2/report", true, 2},
        {"/ota/multiColorBox/2", true, 2},
        {"/ota/multiColorBox/3abc/x", true, 3},
        {"/ota/multiColorBox/ 4", true, 4},
        {"/ota/multiColorBox/+1", true, 1},
        {"/ota/multiColorBox/abc", false, -99},
        {"/ota/multiColorBox/-1/report", false, -1},
        {"/ota/multiColorBox/", false, -99},
        {"/ota/multiColorBox//5", false, -99},
        {"/ota/multiColorBox/99999999999", false, -99},
        {"/ota/multicolorbox/2", false, -99},
        {"/ota", false, -99},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tail);
        // Sentinel that lets each row tell an untouched output from a written one.
        std::int32_t id = -99;
        EXPECT_EQ(v1_box_id_from_topic(std::string("brenvik/brenvikCloud/v1/printer/public/M/D") + c.tail, id),
                  c.found);
        EXPECT_EQ(id, c.id);
    }
}

// A box id in the topic beats the data (tail /multiColorBox/2 with box_id 1 gives 2). Otherwise an
// integer box_id gives data's "id" when present (box_id 4, id 1 gives 1) and itself when alone (0
// and -1). A string box_id still lets "id" through (3), while a float or boolean box_id gives
// nullopt. Without box_id, "id" alone never counts, and a non-object gives nullopt.
TEST(RulesV1Firmware, UpdateFrameComponent) {
    const struct {
        const char* tail;
        const char* data;
        std::optional<std::int32_t> component;
    } kCases[] = {
        {"", R"({"box_id": 4, "id": 1})", 1},
        {"", R"({"box_id": 2.0})", std::nullopt},
        {"", R"({"box_id": -1})", -1},
        {"", R"({"box_id": "2", "id": 3})", 3},
        {"", R"({"box_id": 0})", 0},
        {"", R"({"id": -2})", std::nullopt},
        {"", R"({"id": 18446744073709551615})", std::nullopt},
        {"", R"({"box_id": true})", std::nullopt},
        {"/multiColorBox/2", R"({"box_id": 1})", 2},
        {"/multiColorBox/7", R"({})", 7},
        {"", R"([])", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.tail) + " " + c.data);
        EXPECT_EQ(v1_ota_update_component(kOtaTopic + c.tail, json::parse(c.data)), c.component);
    }
}

// A report is a box's for a multiColorBox topic, for any box_id key (even null), or for model_id
// 40001 or 40002 given as a number or a string. It is also a box's when model_id matches a listed
// box's model, here 12345 as text or integer. A float model id, an empty one, another model, or a
// plain firmware field leaves it the printer's.
TEST(RulesV1Firmware, BoxReportRecognised) {
    DeviceShadow shadow = v1_shadow();
    // Box 0 with model 12345 is the only way the 12345 rows can pass.
    shadow.multiColorBox.multi_color_box = {box(0, 12345)};
    const struct {
        const char* tail;
        const char* data;
        bool is_box;
    } kCases[] = {
        {"/multiColorBox/1", R"({})", true},
        {"", R"({"box_id": null})", true},
        {"", R"({"model_id": 40001})", true},
        {"", R"({"model_id": "40002"})", true},
        {"", R"({"model_id": "12345"})", true},
        {"", R"({"model_id": 12345})", true},
        {"", R"({"model_id": "40003"})", false},
        {"", R"({"model_id": 40001.0})", false},
        {"", R"({"model_id": ""})", false},
        {"", R"({"firmware_version": "1.0"})", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.tail) + " " + c.data);
        EXPECT_EQ(v1_is_box_ota_report(shadow, kOtaTopic + c.tail, json::parse(c.data)), c.is_box);
    }
}

// A printer version report writes ota.firmware, info.firmware_version and ota.peripheral_version,
// and replaces the single printer entry in version_info.
TEST(RulesV1Firmware, PrinterVersionReport) {
    DeviceShadow shadow = v1_shadow();
    // With no known field to store, the empty report is no change.
    EXPECT_FALSE(apply_v1(shadow, v1_frame("ota", "reportVersion", "{}"), 1, kOtaTopic).changed);

    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "reportVersion",
                                          R"({"firmware_version": "V1.4", "peripheral_versio": "P7",
                                              "device_unionid": "U1", "machine_version": "M2"})"),
                         1, kOtaTopic)
                    .changed);
    EXPECT_EQ(shadow.ota.firmware, "V1.4");
    EXPECT_EQ(shadow.info.firmware_version, "V1.4");
    EXPECT_EQ(shadow.ota.peripheral_version, "P7");
    EXPECT_EQ(shadow.ota.version_info,
              (std::vector<OtaComponentVersion>{{"printer", -1, "U1", "K1-TEST", "M2", "V1.4", "P7"}}));

    // The full key wins over the short one; a model id in the frame is kept;
    // the entry is replaced as a whole.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "reportVersion",
                                          R"({"model_id": "K1-NEW", "peripheral_version": "P8",
                                              "peripheral_versio": "P0"})"),
                         2, kOtaTopic)
                    .changed);
    // ota.firmware keeps V1.4 because only keys that are present overwrite the top-level fields,
    // while the entry below is rebuilt from this frame alone and loses it.
    EXPECT_EQ(shadow.ota.firmware, "V1.4");
    EXPECT_EQ(shadow.ota.peripheral_version, "P8");
    EXPECT_EQ(shadow.ota.version_info,
              (std::vector<OtaComponentVersion>{{"printer", -1, "", "K1-NEW", "", "", "P8"}}));
}

// Box versions reported before the box list names the box wait under id -1
// and are tied to their box when it appears.
TEST(RulesV1Firmware, BoxVersionsWaitForTheirBox) {
    // Captures log output so the single box-report line can be counted.
    brenvik_test::LogCapture log;
    DeviceShadow shadow = v1_shadow();
    shadow.multiColorBox.head_tools_model = 1;

    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "reportVersion", R"({"model_id": 40001, "firmware_version": "B1"})"),
                         1, kOtaTopic)
                    .changed);
    // component_id is -1 because no box list has named a 40001 box yet.
    EXPECT_EQ(log.count("data_center: v1 ota/reportVersion multiColorBox dev=SN-V1-0001 component_id=-1 "
                        "model_id=40001 fw=B1"),
              1u);
    // A second unknown box replaces the waiting entry, whatever its model.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "reportVersion", R"({"model_id": "40002", "firmware_version": "B2"})"),
                         2, kOtaTopic)
                    .changed);
    // Still one entry: the 40002 report replaced the waiting 40001 entry rather than adding a
    // second one beside it.
    ASSERT_EQ(shadow.ota.version_info.size(), 1u);
    EXPECT_EQ(shadow.ota.version_info[0], (OtaComponentVersion{"multiColorBox", -1, "", "40002", "", "B2", ""}));
    // The box's firmware B2 went only into its entry.
    EXPECT_TRUE(shadow.ota.firmware.empty());  // a box's version is not the printer's

    // The box list names a 40002 box as box 1: the waiting entry becomes box 1's.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("multiColorBox", "getInfo",
                                          R"({"multi_color_box": [{"id": 1, "model_id": 40002}]})"))
                    .changed);
    // The getInfo list runs the box-list rule, which rewrites the waiting entry's id from -1 to 1
    // because the models match.
    EXPECT_EQ(shadow.ota.version_info[0], (OtaComponentVersion{"multiColorBox", 1, "", "40002", "", "B2", ""}));

    // Known box: by topic, by "box_id", by "id", by the model of a known box.
    const struct {
        const char* tail;
        const char* data;
        std::int32_t id;
    } kBoxIds[] = {
        {"/multiColorBox/3", R"({"model_id": "40001", "box_id": 1})", 3},
        {"", R"({"box_id": 2, "id": 1})", 2},
        {"", R"({"box_id": "x"})", -1},
        {"", R"({"id": 0, "model_id": "40001"})", 0},
        {"", R"({"model_id": "40002"})", 1},
    };
    // Each row starts from the resolved shadow, where box 1 is model 40002. Topic id 3 beats
    // box_id 1, box_id 2 beats id 1, and a non-integer box_id leaves -1. Here, unlike
    // v1_ota_update_component, a bare "id" 0 is taken, and a bare 40002 model finds listed box 1.
    for (const auto& c : kBoxIds) {
        SCOPED_TRACE(c.data);
        // A copy with version_info cleared, so each row sees the box list but no entries from
        // earlier rows.
        DeviceShadow s = shadow;
        s.ota.version_info.clear();
        ASSERT_TRUE(apply_v1(s, v1_frame("ota", "reportVersion", c.data), 1, kOtaTopic + c.tail).changed);
        ASSERT_EQ(s.ota.version_info.size(), 1u);
        EXPECT_EQ(s.ota.version_info[0].component_type, "multiColorBox");
        EXPECT_EQ(s.ota.version_info[0].component_id, c.id);
    }
}

// apply_v1_multicolorbox resolves waiting (-1) entries whose model matches a listed box with a
// non-negative id. The first one takes the box id and any later ones are removed. If the box
// already has an entry, every waiting one is removed instead. Printer entries and the relative
// order of kept entries are unchanged.
TEST(RulesV1Firmware, WaitingEntriesResolvedByTheBoxList) {
    const OtaComponentVersion waiting_a{"multiColorBox", -1, "", "40001", "", "A", ""};
    const OtaComponentVersion waiting_b{"multiColorBox", -1, "", "40001", "", "B", ""};
    const OtaComponentVersion printer{"printer", -1, "", "K1-TEST", "", "P", ""};
    const OtaComponentVersion known{"multiColorBox", 0, "", "40001", "", "K", ""};

    // The first waiting entry takes the box id, the second is dropped.
    DeviceShadow shadow = v1_shadow();
    shadow.multiColorBox.head_tools_model = 1;
    shadow.ota.version_info = {waiting_a, printer, waiting_b};
    // Box 0 of model 40001 matches both waiting entries: A comes first and becomes box 0's, and B
    // is dropped.
    apply_v1_multicolorbox(shadow, json::parse(R"({"multi_color_box": [{"id": 0, "model_id": 40001}]})"), false);
    EXPECT_EQ(shadow.ota.version_info,
              (std::vector<OtaComponentVersion>{{"multiColorBox", 0, "", "40001", "", "A", ""}, printer}));

    // With an entry for the box already there, both go.
    shadow.ota.version_info = {waiting_a, known, waiting_b, printer};
    // known already holds box 0, so neither A nor B is kept.
    apply_v1_multicolorbox(shadow, json::parse(R"({"multi_color_box": [{"id": 0, "model_id": 40001}]})"), false);
    EXPECT_EQ(shadow.ota.version_info, (std::vector<OtaComponentVersion>{known, printer}));

    // Another model, or a box with a negative id, leaves them waiting.
    shadow.ota.version_info = {waiting_a};
    // Neither listed box qualifies, so passing true for a complete list still leaves waiting_a as
    // it was.
    apply_v1_multicolorbox(shadow, json::parse(R"({"multi_color_box": [{"id": 0, "model_id": 40002},
                                                                        {"id": -1, "model_id": 40001}]})"), true);
    EXPECT_EQ(shadow.ota.version_info, (std::vector<OtaComponentVersion>{waiting_a}));
}

// Each progress frame fills a slot in ota.component_updates: the printer slot first, then box
// slots. Only the printer slot drives ota_state and the top-level step and progress fields.
TEST(RulesV1Firmware, UpdateProgress) {
    // Cancelled with a figure: reset first, then the data.
    DeviceShadow shadow = v1_shadow();
    shadow.ota.total_step = 5;
    shadow.ota.current_step = 3;
    shadow.ota.current_progress = 70;
    // The step fields are zeroed before the data is read, so the cancel leaves total_step and
    // current_step at 0. The figure 40 goes into the slot's progress and the top-level
    // current_progress.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "cancel", R"({"progress": 40})", "canceled")).changed);
    EXPECT_EQ(shadow.ota.component_updates,
              (std::vector<OtaComponentUpdate>{{"printer", -1, "canceled", 40, 0, 0, 0}}));
    EXPECT_EQ(shadow.ota.ota_state, "canceled");
    EXPECT_EQ(shadow.ota.total_step, 0);
    EXPECT_EQ(shadow.ota.current_step, 0);
    EXPECT_EQ(shadow.ota.current_progress, 40);

    // A box's progress stays with the box.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "update",
                                          R"({"box_id": 4, "id": 1, "total_step": 3, "current_step": 1,
                                              "current_progress": 20})", "upgrading"))
                    .changed);
    // box_id 4 with id 1 makes component 1, whose slot follows the printer's at index 1. The
    // top-level state and progress stay as the cancel left them.
    EXPECT_EQ(shadow.ota.component_updates.at(1), (OtaComponentUpdate{"multiColorBox", 1, "upgrading", 0, 3, 1, 20}));
    EXPECT_EQ(shadow.ota.ota_state, "canceled");
    EXPECT_EQ(shadow.ota.current_progress, 40);

    // The printer's own figures follow its slot; "current_progress" wins over "progress".
    ASSERT_TRUE(apply_v1(shadow, v1_frame("ota", "update",
                                          R"({"total_step": 4, "current_step": 2, "current_progress": 55,
                                              "progress": 9})", "start"))
                    .changed);
    // The slot keeps progress 9 as sent, while the top-level current_progress takes 55 from
    // current_progress.
    EXPECT_EQ(shadow.ota.component_updates.at(0), (OtaComponentUpdate{"printer", -1, "start", 9, 4, 2, 55}));
    EXPECT_EQ(shadow.ota.total_step, 4);
    EXPECT_EQ(shadow.ota.current_step, 2);
    EXPECT_EQ(shadow.ota.current_progress, 55);

    // No state and no figures: no change, but the slot exists.
    DeviceShadow quiet = v1_shadow();
    // An empty state and object report no change for component 2, yet its empty box slot is still
    // created.
    EXPECT_FALSE(apply_v1_ota_upgrade(quiet, "", json::object(), 2));
    EXPECT_EQ(quiet.ota.component_updates, (std::vector<OtaComponentUpdate>{{"multiColorBox", 2, "", 0, 0, 0, 0}}));

    // A v2 printer's update without a box is not ours.
    DeviceShadow v2 = v1_shadow();
    v2.protocol = "v2";
    // box_id 2.0 yields no component (see UpdateFrameComponent), so on a v2 shadow nothing is
    // applied and no slot appears.
    EXPECT_FALSE(apply_v1(v2, v1_frame("ota", "update", R"({"box_id": 2.0, "progress": 3})", "upgrading")).changed);
    EXPECT_TRUE(v2.ota.component_updates.empty());
    // box_id -1 yields component -1, the id the printer entries use, so this frame is applied and
    // sets ota_state.
    EXPECT_TRUE(apply_v1(v2, v1_frame("ota", "update", R"({"box_id": -1, "progress": 3})", "upgrading")).changed);
    EXPECT_EQ(v2.ota.ota_state, "upgrading");
}

}  // namespace

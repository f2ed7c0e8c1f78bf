#pragma once

// The cloud form of a device command for a v2 printer reached through the
// cloud: one REST call to the cloud's "/v5" device API per action, with the
// endpoint, its JSON body and the reduction of the cloud's reply to what the
// slicer receives. Pure functions over constant rows: no I/O, no state.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

struct CloudV2Spec {
    const char* op;      // the cloud operation's name, for the reader
    const char* method;  // "POST" in every row
    // Below the user's API base URL; may hold "{module}".
    const char* path_template;
    nlohmann::json (*shape)(const nlohmann::json& body);
};

extern const CloudV2Spec kCloudV2ServiceCall;
extern const CloudV2Spec kCloudV2PropertySet;
extern const CloudV2Spec kCloudV2PropertyRead;
extern const CloudV2Spec kCloudV2PrintLocalStart;
extern const CloudV2Spec kCloudV2PrintSliceStart;
extern const CloudV2Spec kCloudV2PrintStart;
extern const CloudV2Spec kCloudV2PrintStop;
extern const CloudV2Spec kCloudV2ShengwangFileTransferStart;
extern const CloudV2Spec kCloudV2ShengwangVideoStartCapture;
extern const CloudV2Spec kCloudV2ShengwangVideoReportCaptureStatus;
extern const CloudV2Spec kCloudV2ShengwangFileTransferReportStatus;

struct CloudV2Request {
    const CloudV2Spec* spec = nullptr;
    std::string path;  // the template with "{module}" expanded
    nlohmann::json body;
};

// The action's request, by exact (case-sensitive) name; empty for an action
// without a cloud v2 form. Params that are not an object count as {}.
std::optional<CloudV2Request> make_cloud_v2_request(const std::string& action, const nlohmann::json& params,
                                                    std::int64_t printer_id);

// Module rows: the path takes the params' "module" (bytes that cannot stand
// in a request line, and "?" and "#", percent-encoded); the body is built
// from named members only, each of the kind the cloud expects or its empty
// value.
CloudV2Request make_cloud_v2_request_service_call(const nlohmann::json& params, std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_property_set(const nlohmann::json& params, std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_property_read(const nlohmann::json& params, std::int64_t printer_id);

// Dedicated rows: the params without the IPC transport members, with the
// located printer id in place of any the slicer sent.
CloudV2Request make_cloud_v2_request_print_local_start(const nlohmann::json& params, std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_print_slice_start(const nlohmann::json& params, std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_print_start(const nlohmann::json& params, std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_print_stop(const nlohmann::json& params, std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_shengwang_file_transfer_start(const nlohmann::json& params,
                                                                   std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_shengwang_video_start_capture(const nlohmann::json& params,
                                                                   std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_shengwang_video_report_capture_status(const nlohmann::json& params,
                                                                          std::int64_t printer_id);
CloudV2Request make_cloud_v2_request_shengwang_file_transfer_report_status(const nlohmann::json& params,
                                                                          std::int64_t printer_id);

// Every "{module}" replaced by the module text as it is; text brought in by
// a replacement is never expanded again. A null template gives "".
std::string expand_cloud_v2_path(const char* path_template, const std::string& module);

// "code", "msg" and "params" of the reply's "data" when that object holds
// any of them, else of the body itself; never a mix of the two.
nlohmann::json shape_cloud_v2_service_call_response(const nlohmann::json& body);
// "code", "msg" and "data" of the body; {} for a body that is not an object.
nlohmann::json shape_cloud_v2_dedicated_response(const nlohmann::json& body);

}  // namespace BrenvikDaemon

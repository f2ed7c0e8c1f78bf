#pragma once

// First-generation printers name some payload members differently from v2
// printers, send codes where v2 sends display texts, and send their file list
// whole. These rewrite such payloads in place into the v2 form, so the shadow
// and the slicer see one form whatever the printer. A value of another shape
// than expected is left as it is; none of them throws.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon::dc {

// Renames the v1 members of a print's slice parameters; "remain_time" in
// minutes becomes "estimate" in seconds.
void normalize_slice_param_to_v2(nlohmann::json& slice_param);

// "ai_settings" becomes "ai_detect" 0/1, "timelapse" its status, and the two
// drying modes swap numbers. A "status" that is neither a number nor a
// boolean reads as absent, with a warning.
void normalize_task_settings_to_v2(nlohmann::json& task_settings);

// A "fileDetails" frame: nozzle and build-plate codes into their names.
void normalize_v1_file_details(nlohmann::json& frame);

// A file-list frame: "list_mode" 0 and every record with a "fileKey" and a
// "display_name".
void normalize_v1_file_list(nlohmann::json& frame);

// Cuts "data"."records" to one page (pages counted from 1, a page below 1
// read as 1) and adds "total", "current", "pages" and "size". Nothing
// happens for a page size below 1.
void paginate_v1_file_list(nlohmann::json& frame, std::int32_t page, std::int32_t size);

}  // namespace BrenvikDaemon::dc

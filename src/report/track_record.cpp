/*
 * Builds analytics records and the upload body that carries them. The PC id comes from the "app"
 * group of the legacy config, or is empty when that cannot be read. default_common_properties
 * gathers client type, OS, architecture, OS version and the local UTC offset.
 * build_record_properties layers the event's own properties over those common ones, then sets the
 * service's keys. encode_request_body joins compact records into a JSON array, then gzips,
 * Base64-encodes and URL-encodes it into a form body.
 */
#include "report/track_record.hpp"

#include <sys/utsname.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <boost/log/trivial.hpp>
#include <openssl/evp.h>

#include "ipc/url_encode.hpp"
#include "platform/legacy_conf.hpp"

namespace BrenvikDaemon::report {

using nlohmann::json;

std::string resolve_pcid_from_legacy_conf() {
    const auto path = legacy_conf_path();
    auto failed = [](const std::string& reason) {
        BOOST_LOG_TRIVIAL(warning) << "resolve_pcid_from_legacy_conf failed: " << reason;
        return std::string();
    };
    json conf;
    // Status 0 means the config loaded; each other status becomes a logged reason and an empty id.
    switch (load_legacy_conf_json(path, conf)) {
    case 0:
        break;
    case 1:
        return failed("legacy conf not found");
    case 2:
        return failed("cannot open " + path.string());
    default:
        return failed("corrupt legacy conf " + path.string());
    }
    auto app = conf.find("app");
    // A missing group or one that is not an object fails the same way.
    if (app == conf.end() || !app->is_object()) return failed("no 'app' group in " + path.string());
    auto id = app->find("pc_device_id");
    if (id == app->end() || !id->is_string()) {
        return failed("missing/invalid 'app.pc_device_id' in " + path.string());
    }
    return id->get<std::string>();
}

std::string format_utc_offset(long offset_minutes) {
    // Example: -330 gives a magnitude of 330, which is 5 hours and 30 minutes, so the text is
    // "-0530".
    const long magnitude = std::labs(offset_minutes);
    char text[16];
    // Hours are taken modulo 100 so the text always fits the "+hhmm" form.
    std::snprintf(text, sizeof text, "%c%02ld%02ld", offset_minutes < 0 ? '-' : '+', (magnitude / 60) % 100,
                  magnitude % 60);
    return text;
}

json default_common_properties() {
    json props = json::object();
    props["client_type"] = "slicer";
    // The platform this build really runs on, so the analytics side can tell
    // these clients apart from the desktop ones.
#if defined(__APPLE__)
    props["$os"] = "macOS";
#else
    props["$os"] = "Linux";
#endif
    utsname names{};
    const bool have_uname = uname(&names) == 0;
    // If uname fails, the machine name is empty, so "arch" and "$os_version" are empty too.
    const std::string machine = have_uname ? names.machine : "";
    if (machine == "x86_64" || machine == "amd64") {
        props["arch"] = "x64";
    } else if (machine == "aarch64" || machine == "arm64") {
        props["arch"] = "arm64";
    } else {
        // Unknown machine names are passed on as uname reports them.
        props["arch"] = machine;
    }
    props["$os_version"] = have_uname ? std::string(names.release) : std::string();

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    long offset_minutes = 0;
    // tm_gmtoff is in seconds east of UTC, so 3600 becomes 60 minutes and "+0100". If localtime_r
    // fails, the offset is "+0000".
    if (localtime_r(&now, &local) != nullptr) offset_minutes = local.tm_gmtoff / 60;
    props["$timezone_offset"] = format_utc_offset(offset_minutes);
    props["business_domain"] = "slicer_fdm";
    props["sub_domain"] = "fdm";
    return props;
}

json build_record_properties(const TrackEventInput& input, const std::string& pc_id, const json& common_properties,
                             std::uint64_t seq) {
    // A common value that is not an object is replaced by an empty one, so merge_patch always
    // works on an object.
    json properties = common_properties.is_object() ? common_properties : json::object();
    // Under merge_patch, a null value in the event's properties removes that key.
    if (input.properties.is_object()) properties.merge_patch(input.properties);
    // These keys are set after the merge, so the event cannot override them.
    properties["pc_id"] = pc_id;
    if (input.instance_id) properties["instance_id"] = *input.instance_id;
    if (input.app_version) properties["$app_version"] = *input.app_version;
    if (input.current_mode) properties["current_mode"] = *input.current_mode;
    properties["seq"] = seq;
    if (input.region) {
        properties["region"] = *input.region;
        // Any region other than "CN" counts as overseas, with the value "1".
        properties["is_overseas_version"] = *input.region == "CN" ? "0" : "1";
        properties["$is_login_id"] = input.user_id.has_value() && !input.user_id->empty();
    }
    return properties;
}

std::string compact_json(const json& value) {
    // An indent of -1 gives compact output. Invalid UTF-8 is replaced rather than thrown on.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

std::string gzip_compress(const std::string& text) {
    z_stream stream{};
    // A windowBits value of 15+16 makes zlib write a gzip header and trailer instead of a zlib
    // wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out;
    char area[16384];
    auto* next = reinterpret_cast<const Bytef*>(text.data());
    std::size_t left = text.size();
    int result = Z_OK;
    do {
        // zlib counts input in unsigned int; hand it over in slices.
        if (stream.avail_in == 0 && left > 0) {
            const std::size_t slice = std::min<std::size_t>(left, UINT_MAX);
            stream.next_in = const_cast<Bytef*>(next);
            stream.avail_in = static_cast<uInt>(slice);
            next += slice;
            left -= slice;
        }
        stream.next_out = reinterpret_cast<Bytef*>(area);
        stream.avail_out = sizeof area;
        // Z_FINISH is passed only once all input has been handed over. The loop then drains up to
        // 16 KiB per pass until Z_STREAM_END.
        result = deflate(&stream, left > 0 ? Z_NO_FLUSH : Z_FINISH);
        if (result == Z_STREAM_ERROR) break;
        out.append(area, sizeof area - stream.avail_out);
    } while (result != Z_STREAM_END);
    deflateEnd(&stream);
    // A stream that never finished yields the empty text.
    if (result != Z_STREAM_END) return {};
    return out;
}

std::string base64_encode(const std::string& bytes) {
    if (bytes.empty()) return {};
    // Base64 uses 4 characters for every 3 bytes, rounded up, so 10 bytes need 16 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; batch bodies stay far below it.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string encode_request_body(const std::vector<json>& records) {
    if (records.empty()) return {};
    std::string array = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Commas go only between records, never after the last one.
        if (i != 0) array.push_back(',');
        array += compact_json(records[i]);
    }
    array.push_back(']');
    // The gzip output is binary, so it is Base64-encoded. The '+', '/' and '=' of Base64 are then
    // URL-encoded for the form field.
    return "data_list=" + url_encode(base64_encode(gzip_compress(array))) + "&gzip=1";
}

}  // namespace BrenvikDaemon::report

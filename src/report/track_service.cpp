#include "report/track_service.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <boost/log/trivial.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ipc/peer_text.hpp"
#include "platform/legacy_conf.hpp"

namespace BrenvikDaemon::report {

using nlohmann::json;

namespace {

std::string make_instance_id() {
    boost::uuids::random_generator generate;  // seeded from the OS random source
    return boost::uuids::to_string(generate());
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TrackService::TrackService(boost::asio::io_context& io, std::string pc_id,
                           std::filesystem::path folder, json common_properties)
    : instance_id(make_instance_id()),
      io(io),
      pc_id(std::move(pc_id)),
      folder(std::move(folder)),
      common_properties(std::move(common_properties)) {
    std::error_code ignored;
    std::filesystem::create_directories(this->folder, ignored);
}

void TrackService::report(TrackEventInput input) {
    BOOST_LOG_TRIVIAL(debug) << "track_service: report event: " << log_text(input.event);
    if (is_stopped || input.event.empty()) return;
    // Only the international backend takes these events.
    if (!input.region || *input.region != "Global") return;
    if (pc_id.empty()) pc_id = resolve_pcid_from_legacy_conf();

    // Until the overflow file exists, a record beyond the bound is dropped;
    // the queued ones keep their place and order.
    if (queue.size() >= kTrackQueueLimit) return;
    queue.push_back(build_record(std::move(input)));
}

json TrackService::build_record(TrackEventInput&& input) {
    json properties = common_properties.is_object() ? common_properties : json::object();
    if (input.properties.is_object()) {
        for (auto& [key, value] : input.properties.items()) properties[key] = std::move(value);
    }
    properties["pc_id"] = pc_id;
    properties["seq"] = seq++;
    if (input.instance_id) properties["instance_id"] = *input.instance_id;
    if (input.app_version) properties["$app_version"] = *input.app_version;
    if (input.current_mode) properties["current_mode"] = *input.current_mode;
    properties["region"] = *input.region;

    json record = json::object();
    record["type"] = "track";
    record["event"] = std::move(input.event);
    record["time"] = input.time >= 1 ? input.time : now_ms();
    record["distinct_id"] = input.user_id.value_or("") + "|" + pc_id;
    record["properties"] = std::move(properties);
    return record;
}

void TrackService::shutdown() {
    if (is_stopped) return;
    is_stopped = true;
    if (!queue.empty()) {
        BOOST_LOG_TRIVIAL(info) << "track_service: " << queue.size()
                                << " event(s) not sent at shutdown";
    }
    queue.clear();
}

std::string resolve_pcid_from_legacy_conf() {
    const auto path = legacy_conf_path();
    auto failed = [](const std::string& reason) {
        BOOST_LOG_TRIVIAL(warning) << "resolve_pcid_from_legacy_conf failed: " << reason;
        return std::string();
    };
    json conf;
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
    if (app == conf.end() || !app->is_object()) return failed("no 'app' group in " + path.string());
    auto id = app->find("pc_device_id");
    if (id == app->end() || !id->is_string()) {
        return failed("missing/invalid 'app.pc_device_id' in " + path.string());
    }
    return id->get<std::string>();
}

json default_common_properties() {
    json props = json::object();
    props["client_type"] = "slicer";
#if defined(__APPLE__)
    props["$os"] = "macOS";
#else
    props["$os"] = "Linux";
#endif
    utsname names{};
    bool have_uname = uname(&names) == 0;
    std::string machine = have_uname ? names.machine : "";
    if (machine == "x86_64" || machine == "amd64") {
        props["arch"] = "x64";
    } else if (machine == "aarch64" || machine == "arm64") {
        props["arch"] = "arm64";
    } else {
        props["arch"] = machine;
    }
    props["$os_version"] = have_uname ? std::string(names.release) : std::string();

    std::time_t now = std::time(nullptr);
    std::tm local{};
    long offset_minutes = 0;
    if (localtime_r(&now, &local) != nullptr) offset_minutes = local.tm_gmtoff / 60;
    long magnitude = std::labs(offset_minutes);
    char text[16];
    std::snprintf(text, sizeof text, "%c%02ld%02ld", offset_minutes < 0 ? '-' : '+',
                  (magnitude / 60) % 100, magnitude % 60);
    props["$timezone_offset"] = text;
    props["business_domain"] = "slicer_fdm";
    props["sub_domain"] = "fdm";
    return props;
}

}  // namespace BrenvikDaemon::report

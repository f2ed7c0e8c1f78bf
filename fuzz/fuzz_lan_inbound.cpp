// Fuzzed printer messages through the LAN link's inbound routing: the first
// line of the input is the topic, the rest the payload. Every event goes
// through the dispatcher's frame encoder to a subscribed sink, so a message
// the encoder would refuse is found here too. Nothing may escape the handler.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>

#include "counting_sink.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/routes.hpp"
#include "lan/lan_manager_daemon.hpp"

namespace {

constexpr const char* kDevice = "FUZZ-DEV";

struct Harness {
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::unique_ptr<BrenvikDaemon::LanManagerDaemon> manager;

    Harness() {
        manager = std::make_unique<BrenvikDaemon::LanManagerDaemon>(io, dispatcher);
        const auto pem = std::filesystem::temp_directory_path() / "fuzz_lan_inbound_pem";
        std::string error;
        if (!manager->init(pem.string(), error)) std::abort();
        // A link to a broker that is not there: the routing does not need it up.
        manager->param_fetcher = [](const std::string&, std::function<void(BrenvikDaemon::LanFetchResult&&)> done) {
            BrenvikDaemon::LanFetchResult r;
            r.ok = true;
            r.device_id = kDevice;
            r.identity.model_id = "FZ";
            r.broker_url = "mqtt://127.0.0.1:1";
            done(std::move(r));
        };
        manager->restore_connection(kDevice, "127.0.0.1", true);
        if (!manager->find_connection(kDevice)) std::abort();
        auto read_all = [](const std::string&, const std::string&, const nlohmann::json& payload, std::uint64_t) {
            (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        manager->v1_message_handler = read_all;
        manager->v2_message_handler = read_all;
        for (const auto& route : {Brenvik::IPC::routes::lan_state_route(kDevice),
                                  Brenvik::IPC::routes::lan_biz_route(kDevice),
                                  Brenvik::IPC::routes::lan_msg_route(kDevice)})
            dispatcher.subscribe(route, sink);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string topic = newline == std::string::npos ? std::string() : input.substr(0, newline);
    const std::string payload = newline == std::string::npos ? input : input.substr(newline + 1);
    const std::uint64_t before = h.sink->events;
    // The file-list page a slicer asked for last, taken from the input's
    // size, so that paging meets odd pages too (0, negative, beyond the end).
    auto* link = h.manager->find_connection(kDevice);
    link->file_list_page_num = static_cast<std::int32_t>(size % 5) - 1;
    link->file_list_page_size = static_cast<std::int32_t>((size / 5) % 12);
    try {
        h.manager->handle_mqtt_message(kDevice, topic, payload);
    } catch (...) {
        std::abort();
    }
    // The raw message always goes out.
    if (h.sink->events == before) std::abort();
    return 0;
}

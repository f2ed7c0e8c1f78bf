// Fuzzed printer messages through an account's cloud inbound routing: the
// first line of the input is the topic, the rest the payload. Every event
// goes through the dispatcher's frame encoder to a subscribed sink, and the
// hooks read what they get. Nothing may escape the handler; a subscription
// answer naming the same topic must not upset the granted sets either.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>

#include "cloud/cloud_session_manager.hpp"
#include "counting_sink.hpp"
#include "daemon/event_dispatcher.hpp"

namespace {

constexpr const char* kUser = "fuzz-user";

struct Harness {
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::unique_ptr<BrenvikDaemon::CloudSessionManager> manager;
    int page = 0;
    int limit = 0;

    Harness() {
        manager = std::make_unique<BrenvikDaemon::CloudSessionManager>(io, dispatcher);
        manager->mqtt_available = true;
        // Empty credentials: the account's connection stays deferred, which
        // the routing does not mind.
        manager->credentials_provider = [](const std::string&) { return BrenvikDaemon::CloudCredentials{}; };
        manager->ensure_account_connection(kUser, 1);
        if (manager->find_conn(kUser) == nullptr) std::abort();
        auto read_all = [](const std::string&, const std::string&, const std::string&, const nlohmann::json& payload,
                           std::uint64_t) { (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
        manager->cloud_v1_message_handler = read_all;
        manager->cloud_v2_message_handler = read_all;
        manager->protocol_changed_handler = [](const std::string&, const std::string&, const nlohmann::json& payload) {
            (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        manager->file_list_page_provider = [this](const std::string&, int& p, int& l) {
            p = page;
            l = limit;
            return true;
        };
        manager->device_subscribed_handler = [](const std::string&) {};
        dispatcher.subscribe("cloud", sink);
        dispatcher.subscribe("cloud:biz", sink);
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
    // The first bytes choose the page the slicer "asked for", negative ones included.
    h.page = size > 0 ? static_cast<std::int8_t>(data[0]) : 0;
    h.limit = size > 1 ? static_cast<std::int8_t>(data[1]) : 0;
    try {
        h.manager->handle_mqtt_message(kUser, topic, payload);
        h.manager->handle_mqtt_event(kUser, Brenvik::MQTT::SUBCRIBE, (size & 1) != 0, "topic=" + topic);
        h.manager->handle_mqtt_event(kUser, Brenvik::MQTT::UNSUBCRIBE, true, topic);
    } catch (...) {
        std::abort();
    }
    return 0;
}

#pragma once

// The printer's side of a LAN link, for tests: an MQTT client on the
// printer's broker that subscribes to the printer's down topics (v2 and v1),
// records every command that arrives, answers each one that carries a
// "msgId" or "msgid" with the same id (unless told otherwise), and publishes
// reports on request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "net/mqtt_types.hpp"

namespace Brenvik::MQTT {
class MQTTClient;
}

namespace brenvik_test {

struct PrinterCommand {
    std::string topic;
    std::string payload;
};

class PrinterMqtt {
public:
    // What to send back for one command: topic and payload, or nothing.
    using Responder = std::function<std::optional<PrinterCommand>(const PrinterCommand& command)>;

    PrinterMqtt(std::string broker_uri, std::string user, std::string password, std::string model_id,
                std::string device_id);
    ~PrinterMqtt();
    PrinterMqtt(const PrinterMqtt&) = delete;
    PrinterMqtt& operator=(const PrinterMqtt&) = delete;

    // Connects and subscribes both down filters; false when either failed.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    std::vector<PrinterCommand> commands() const;
    bool wait_commands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();

    // Replaces the default answer (the same id echoed with an empty result).
    void set_responder(Responder responder);
    // The default answer: on the v1 report topic of the command's type, or on
    // the v2 "public/reply" topic.
    std::optional<PrinterCommand> echo_answer(const PrinterCommand& command) const;

    bool publish(const std::string& topic, const std::string& payload);
    // One more filter (such as the slicer's status-report topics); true once granted.
    bool subscribe(const std::string& filter, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // {"type", "action", "msgid"?, "timestamp", "data"} on the v1 report topic of the type.
    bool publish_v1(const std::string& type, const std::string& action, const nlohmann::json& data,
                    const std::string& msgid = "");
    std::string v1_report_topic(const std::string& type) const;
    std::string v2_report_topic(const std::string& rest) const;

    const std::string& model() const { return model_id; }
    const std::string& device() const { return device_id; }

    // The MQTT layer's receiver callbacks (worker threads).
    void on_message(const char* topic, const void* payload, std::uint32_t length);
    void on_event(Brenvik::MQTT::Event event, bool ok, const char* text);

private:
    std::string uri, user, password, model_id, device_id;
    Brenvik::MQTT::MQTTClient* client = nullptr;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<PrinterCommand> received;
    int connected = -1;  // -1 waiting, 0 failed, 1 up
    int grants = 0;
    int denials = 0;
    Responder responder;
};

}  // namespace brenvik_test

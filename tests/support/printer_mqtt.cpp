/*
 * Plays the printer's side of an MQTT link for tests. start connects, waits for the CONNECTED
 * event, then subscribes the v2 and v1 down filters and waits for both subscribe results. The MQTT
 * layer's worker threads call on_message and on_event. Both update state under the one mutex and
 * notify `changed`, the condition variable that start, subscribe and wait_commands sleep on. Each
 * incoming message is appended to `received` and then answered outside the lock, by the custom
 * responder or by echo_answer, through the same client. publish and subscribe return false until
 * start has created the client.
 */
#include "support/printer_mqtt.hpp"

#include "net/mqtt_client.hpp"

namespace brenvik_test {

using nlohmann::json;

PrinterMqtt::PrinterMqtt(std::string broker_uri, std::string user, std::string password, std::string model_id,
                         std::string device_id)
    : uri(std::move(broker_uri)), user(std::move(user)), password(std::move(password)),
      model_id(std::move(model_id)), device_id(std::move(device_id)) {}

PrinterMqtt::~PrinterMqtt() { mqtt_destroy_client(client); }

bool PrinterMqtt::start(std::chrono::milliseconds timeout) {
    const std::string client_id = "printer-" + device_id;
    MQTTConfig config;
    config.server_uri = uri.c_str();
    config.client_id = client_id.c_str();
    config.username = user.c_str();
    config.password = password.c_str();
    config.features = MQTT_FEATURE_CLEAN_SESSION;
    config.keepalive = 10;
    config.connect_timeout = 10;  // a loaded machine can take seconds
    // The sink is built from `this`, so this object has to stay alive as long as the client does;
    // the destructor destroys the client for that reason.
    const Brenvik::MQTT::Sink sink = Brenvik::MQTT::SinkWrapper<PrinterMqtt>::make(this);
    client = mqtt_create_client(&config, &sink);
    if (!client || mqtt_connect_to_broker(client) != 0) return false;
    {
        std::unique_lock lock(mutex);
        // The predicate only waits for `connected` to leave -1. A timeout and a refused connection
        // (0) both end in false.
        if (!changed.wait_for(lock, timeout, [&] { return connected >= 0; }) || connected != 1) return false;
    }
    // For example, model_id "M1" and device_id "D1" give "v2/down/M1/D1/#".
    const std::string v2 = "v2/down/" + model_id + "/" + device_id + "/#";
    const std::string v1 = "brenvik/brenvikCloud/v1/pcf/printer/" + model_id + "/" + device_id + "/#";
    if (mqtt_subscribe(client, v2.c_str()) != 0 || mqtt_subscribe(client, v1.c_str()) != 0) return false;
    std::unique_lock lock(mutex);
    // Both subscribe results must arrive. One grant and one denial still reach the sum of 2, but
    // `denials` is then 1, so start fails.
    return changed.wait_for(lock, timeout, [&] { return grants + denials >= 2; }) && denials == 0;
}

std::vector<PrinterCommand> PrinterMqtt::commands() const {
    std::lock_guard lock(mutex);
    return received;
}

bool PrinterMqtt::wait_commands(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    // `received` holds every command since the last clear, so `count` is a running total, not a
    // number of new commands.
    return changed.wait_for(lock, timeout, [&] { return received.size() >= count; });
}

void PrinterMqtt::clear() {
    std::lock_guard lock(mutex);
    received.clear();
}

void PrinterMqtt::set_responder(Responder r) {
    std::lock_guard lock(mutex);
    responder = std::move(r);
}

std::string PrinterMqtt::v1_report_topic(const std::string& type) const {
    return "brenvik/brenvikCloud/v1/printer/public/" + model_id + "/" + device_id + "/" + type;
}

std::string PrinterMqtt::v2_report_topic(const std::string& rest) const {
    return "v2/up/" + model_id + "/" + device_id + "/public/" + rest;
}

std::optional<PrinterCommand> PrinterMqtt::echo_answer(const PrinterCommand& command) const {
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object,
    // so no answer is sent.
    const json body = json::parse(command.payload, nullptr, false);
    if (!body.is_object()) return std::nullopt;
    // The v2 "msgId" is checked first, so a body carrying both ids is answered the v2 way.
    if (body.contains("msgId") && body["msgId"].is_string()) {
        return PrinterCommand{v2_report_topic("reply"),
                              json{{"msgId", body["msgId"]}, {"code", 0}, {"data", json::object()}}.dump()};
    }
    if (body.contains("msgid") && body["msgid"].is_string()) {
        // With no "type", the reply goes to the v1 "reply" topic, but the body's "type" stays
        // empty. {"type":"print","msgid":"a"} is answered on v1_report_topic("print") with state
        // "done".
        const std::string type = body.value("type", "");
        return PrinterCommand{v1_report_topic(type.empty() ? "reply" : type),
                              json{{"type", type},
                                   {"action", body.value("action", "")},
                                   {"msgid", body["msgid"]},
                                   {"state", "done"},
                                   {"timestamp", 0},
                                   {"data", json::object()}}
                                  .dump()};
    }
    return std::nullopt;
}

bool PrinterMqtt::subscribe(const std::string& filter, std::chrono::milliseconds timeout) {
    int before = 0;
    int denied = 0;
    {
        std::lock_guard lock(mutex);
        // The counters are cumulative since construction, so a snapshot is taken and any later
        // result counts. Success requires that no new denial appeared.
        before = grants + denials;
        denied = denials;
    }
    if (!client || mqtt_subscribe(client, filter.c_str()) != 0) return false;
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return grants + denials > before; }) && denials == denied;
}

bool PrinterMqtt::publish(const std::string& topic, const std::string& payload) {
    return client && mqtt_publish(client, topic.c_str(), payload.data(), static_cast<std::uint32_t>(payload.size())) == 0;
}

bool PrinterMqtt::publish_v1(const std::string& type, const std::string& action, const json& data,
                             const std::string& msgid) {
    json body{{"type", type}, {"action", action}, {"timestamp", 0}, {"data", data}};
    // An empty msgid leaves the key out entirely rather than sending an empty string.
    if (!msgid.empty()) body["msgid"] = msgid;
    return publish(v1_report_topic(type), body.dump());
}

void PrinterMqtt::on_message(const char* topic, const void* payload, std::uint32_t length) {
    // The payload is copied by its length, so it need not end in a NUL and may contain zero bytes.
    // A null topic becomes empty.
    PrinterCommand command{topic ? topic : "", std::string(static_cast<const char*>(payload), length)};
    Responder r;
    {
        std::lock_guard lock(mutex);
        received.push_back(command);
        // The responder is copied under the lock and called after the lock is released. That lets
        // set_responder run concurrently, and it lets the answer call publish without holding the
        // mutex.
        r = responder;
    }
    // Waiters are woken before the reply goes out, so wait_commands can return before the answer
    // is published.
    changed.notify_all();
    const auto answer = r ? r(command) : echo_answer(command);
    if (answer) publish(answer->topic, answer->payload);
}

void PrinterMqtt::on_event(Brenvik::MQTT::Event event, bool ok, const char*) {
    {
        std::lock_guard lock(mutex);
        if (event == Brenvik::MQTT::CONNECTED) connected = ok ? 1 : 0;
        // Every SUBCRIBE event bumps exactly one of the two counters, depending on `ok`.
        if (event == Brenvik::MQTT::SUBCRIBE) (ok ? grants : denials) += 1;
    }
    changed.notify_all();
}

}  // namespace brenvik_test

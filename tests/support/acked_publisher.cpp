/*
 * Runs an MQTTAsync client for test threads and turns its callbacks into counters that one
 * condition variable wakes on. start creates the client, registers this object as the callback
 * context and blocks until the connect callback sets connected to 1 or 0. publish_all sends QoS 1
 * messages one by one; before each it waits under the mutex until fewer than the window are still
 * unsettled, and at the end it waits for the rest. The callbacks run on the library's threads and
 * only update connected, acked or failed under the mutex before notifying every waiter.
 */
#include "support/acked_publisher.hpp"

#include <MQTTAsync.h>

#include <climits>

namespace brenvik_test {

namespace {

// The context given to the library in start is always this publisher, so each trampoline below
// casts it back.
AckedPublisher& self(void* context) { return *static_cast<AckedPublisher*>(context); }

void connected_ok(void* context, MQTTAsync_successData*) { self(context).on_connect(true); }
void connect_failed(void* context, MQTTAsync_failureData*) { self(context).on_connect(false); }
void acknowledged(void* context, MQTTAsync_successData*) { self(context).on_delivery(true); }
void not_delivered(void* context, MQTTAsync_failureData*) { self(context).on_delivery(false); }
void connection_lost(void* context, char*) { self(context).on_lost(); }

// The library insists on a receiver; this client subscribes to nothing.
int message_arrived(void*, char* topic, int, MQTTAsync_message* message) {
    // Returning 1 tells the library the message was consumed, which leaves freeing the message and
    // topic to this function.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

}  // namespace

AckedPublisher::AckedPublisher(std::string broker_uri, std::string user, std::string password,
                               std::string client_id)
    : uri(std::move(broker_uri)), user(std::move(user)), password(std::move(password)),
      client_id(std::move(client_id)) {}

AckedPublisher::~AckedPublisher() {
    // Either start never ran or creation failed, so there is no client to tear down.
    if (handle == nullptr) return;
    auto h = static_cast<MQTTAsync>(handle);
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    // A zero timeout disconnects without waiting for messages still in flight.
    opts.timeout = 0;
    MQTTAsync_disconnect(h, &opts);
    // Fails what is still pending (through the callbacks, while this object
    // is still whole) and stops the callbacks.
    MQTTAsync_destroy(&h);
}

bool AckedPublisher::start(std::chrono::milliseconds timeout) {
    MQTTAsync h = nullptr;
    if (MQTTAsync_create(&h, uri.c_str(), client_id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
        return false;
    // The handle is stored before any later step can fail, so the destructor still destroys a
    // client whose callbacks or connect could not be set up.
    handle = h;
    if (MQTTAsync_setCallbacks(h, this, connection_lost, message_arrived, nullptr) != MQTTASYNC_SUCCESS) return false;
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = 10;
    opts.cleansession = 1;
    opts.connectTimeout = 10;  // a loaded machine can take seconds
    opts.username = user.c_str();
    opts.password = password.c_str();
    opts.onSuccess = connected_ok;
    opts.onFailure = connect_failed;
    opts.context = this;
    if (MQTTAsync_connect(h, &opts) != MQTTASYNC_SUCCESS) return false;
    std::unique_lock lock(mutex);
    // wait_for is false on timeout; connected == 1 then tells a success from connect_failed, which
    // also ends the wait by setting 0.
    return changed.wait_for(lock, timeout, [&] { return connected >= 0; }) && connected == 1;
}

std::size_t AckedPublisher::publish_all(const std::string& topic, std::size_t count,
                                        const std::function<std::string(std::size_t)>& payload_of,
                                        std::chrono::steady_clock::time_point deadline, std::size_t window) {
    // acked and failed accumulate across calls, so this call counts only the growth past these
    // snapshots.
    std::size_t acked_before = 0;
    std::size_t failed_before = 0;
    {
        std::lock_guard lock(mutex);
        acked_before = acked;
        failed_before = failed;
    }
    // Under the lock: how many of this call's messages have an outcome.
    const auto settled = [&] { return acked - acked_before + failed - failed_before; };
    std::size_t sent = 0;
    for (; sent < count; ++sent) {
        {
            std::unique_lock lock(mutex);
            // With window 64, message 64 waits until at least one earlier message has settled; the
            // loop stops on deadline or when the connection is down.
            if (!changed.wait_until(lock, deadline, [&] { return connected != 1 || sent - settled() < window; }) ||
                connected != 1)
                break;
        }
        // The payload is built outside the lock, so a slow payload_of does not hold up the
        // callbacks.
        const std::string payload = payload_of(sent);
        // MQTTAsync_send takes the length as an int.
        if (payload.size() > INT_MAX) break;
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.onSuccess = acknowledged;
        opts.onFailure = not_delivered;
        opts.context = this;
        if (MQTTAsync_send(static_cast<MQTTAsync>(handle), topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, 0, &opts) != MQTTASYNC_SUCCESS)
            break;
    }
    std::unique_lock lock(mutex);
    // The result of this wait is ignored; whatever was acknowledged by the deadline is returned,
    // and failed deliveries are never counted in it.
    changed.wait_until(lock, deadline, [&] { return connected != 1 || settled() == sent; });
    return acked - acked_before;
}

void AckedPublisher::on_connect(bool ok) {
    {
        std::lock_guard lock(mutex);
        connected = ok ? 1 : 0;
    }
    changed.notify_all();
}

void AckedPublisher::on_delivery(bool ok) {
    {
        std::lock_guard lock(mutex);
        (ok ? acked : failed) += 1;
    }
    changed.notify_all();
}

void AckedPublisher::on_lost() {
    {
        std::lock_guard lock(mutex);
        connected = 0;
    }
    changed.notify_all();
}

}  // namespace brenvik_test

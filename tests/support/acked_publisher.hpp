#pragma once

// A publisher for floods of a fixed size: an MQTT client of its own that
// sends at QoS 1 and keeps only a few messages unacknowledged. A message it
// counts is one the broker took, so a flood of N messages has reached the
// broker whole once publish_all returns N, however long the test process
// took to send it; nothing piles up in the publisher's own queue meanwhile
// (a QoS 0 client queues what it cannot write yet and hands it over long
// after the test thinks it was sent).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace brenvik_test {

class AckedPublisher {
public:
    AckedPublisher(std::string broker_uri, std::string user, std::string password, std::string client_id);
    ~AckedPublisher();  // drops the connection; no callback runs after it
    AckedPublisher(const AckedPublisher&) = delete;
    AckedPublisher& operator=(const AckedPublisher&) = delete;

    // Connects; false when the broker did not take the connection in time.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // Sends `count` messages on `topic`, the i-th with `payload_of(i)`,
    // waiting before each until fewer than `window` are unacknowledged, then
    // for the last acknowledgements. Returns how many the broker acknowledged
    // by `deadline` (all of them, unless the deadline or the connection gave
    // out first).
    std::size_t publish_all(const std::string& topic, std::size_t count,
                            const std::function<std::string(std::size_t)>& payload_of,
                            std::chrono::steady_clock::time_point deadline, std::size_t window = 64);

    // The library's callbacks (its threads).
    void on_connect(bool ok);
    void on_delivery(bool ok);
    void on_lost();

private:
    std::string uri, user, password, client_id;
    void* handle = nullptr;  // MQTTAsync
    std::mutex mutex;
    std::condition_variable changed;
    int connected = -1;  // -1 waiting, 0 failed or lost, 1 up
    std::size_t acked = 0;
    std::size_t failed = 0;
};

}  // namespace brenvik_test

#pragma once

// Printers answering SSDP, for discovery tests and benchmarks inside a fresh
// network namespace: one socket on UDP port 1900 joined to 239.255.255.250 on
// the given interfaces answers every M-SEARCH that reaches it with the
// replies chosen for the interface it came from.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik_test {

class SsdpResponder {
public:
    using Replies = std::function<std::vector<std::string>(const std::string& from_ip)>;
    // For a storm too large to hold as a list: sends its replies one by one
    // through `send`, on the responder's thread, outside its lock.
    using Send = std::function<void(const std::string& reply)>;
    using Stream = std::function<void(const std::string& from_ip, const Send& send)>;

    SsdpResponder(const std::vector<std::string>& ifaces, Replies replies);
    ~SsdpResponder();
    SsdpResponder(const SsdpResponder&) = delete;
    SsdpResponder& operator=(const SsdpResponder&) = delete;

    // Every search datagram received so far, in order.
    std::vector<std::string> searches();
    void set_replies(Replies r);
    // Answers every later search through `s` instead of the reply list.
    void set_stream(Stream s);

    bool ok = false;  // bound and joined on every interface

private:
    void serve();

    int fd = -1;
    std::atomic<bool> done{false};
    std::mutex mutex;
    Replies replies;
    Stream stream;
    std::vector<std::string> received;
    std::thread thread;
};

}  // namespace brenvik_test

/*
 * Answers SSDP searches from a background thread. The constructor binds one UDP socket to port
 * 1900 on every address, joins the multicast group on each listed interface, and starts serve.
 * serve polls in 20 ms slices so it sees `done` soon after the destructor sets it. Each datagram
 * is recorded, then answered to its sender, either by the stream or by the reply list chosen for
 * the sender's address. The destructor joins the thread before closing the socket, so serve never
 * touches a closed descriptor.
 */
#include "support/ssdp_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik_test {

SsdpResponder::SsdpResponder(const std::vector<std::string>& ifaces, Replies replies) : replies(std::move(replies)) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    for (const auto& ip : ifaces) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = ::inet_addr("239.255.255.250");
        request.imr_interface.s_addr = ::inet_addr(ip.c_str());
        // Because `ok &&` short-circuits, the first failure skips the remaining joins and leaves
        // `ok` false.
        ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }
    // The thread starts last, after `replies` and the socket are ready, since serve reads both at
    // once.
    thread = std::thread([this] { serve(); });
}

SsdpResponder::~SsdpResponder() {
    done = true;
    thread.join();
    ::close(fd);
}

std::vector<std::string> SsdpResponder::searches() {
    std::lock_guard lock(mutex);
    return received;
}

void SsdpResponder::set_replies(Replies r) {
    std::lock_guard lock(mutex);
    replies = std::move(r);
}

void SsdpResponder::set_stream(Stream s) {
    std::lock_guard lock(mutex);
    stream = std::move(s);
}

void SsdpResponder::serve() {
    char buffer[2048];
    while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) continue;
        const std::string from_ip = ::inet_ntoa(from.sin_addr);
        // `send` captures `from` and `length` by reference, so it is only valid during this
        // iteration and a stream must not keep it.
        const Send send = [&](const std::string& a) {
            ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        };
        std::vector<std::string> answers;
        Stream streaming;
        {
            std::lock_guard lock(mutex);
            received.emplace_back(buffer, static_cast<std::size_t>(got));
            // A set stream takes precedence over the reply list. The reply list is computed under
            // the lock, while the stream runs after the lock is released.
            if (stream)
                streaming = stream;
            else
                answers = replies(from_ip);
        }
        if (streaming) streaming(from_ip, send);
        for (const auto& a : answers) send(a);
    }
}

}  // namespace brenvik_test

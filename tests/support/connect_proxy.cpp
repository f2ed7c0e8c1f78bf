#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace brenvik_test {

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string header_value(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (head.compare(pos, name.size(), name) == 0 && head.compare(pos + name.size(), 1, ":") == 0) {
            std::size_t begin = pos + name.size() + 1;
            while (begin < head.size() && head[begin] == ' ') ++begin;
            return head.substr(begin, head.find("\r\n", begin) - begin);
        }
    }
    return {};
}

}  // namespace

ConnectProxy::ConnectProxy() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 16) != 0 || ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listen_fd >= 0) ::close(listen_fd);
        throw std::runtime_error("connect proxy: cannot listen");
    }
    listen_port = ntohs(addr.sin_port);
    acceptor = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    stopping = true;
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    ::close(listen_fd);
    {
        std::lock_guard lock(mutex);
        for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : tunnels) t.join();
    for (int fd : open_fds) ::close(fd);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(mutex);
    return seen;
}

std::vector<std::string> ConnectProxy::authorizations() const {
    std::lock_guard lock(mutex);
    return auths;
}

void ConnectProxy::accept_loop() {
    while (!stopping) {
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex);
        open_fds.push_back(client);
        tunnels.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos || head.rfind("CONNECT ", 0) != 0) {
        send_all(client, "HTTP/1.1 400 Bad Request\r\n\r\n", 28);
        return;
    }
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const auto colon = target.rfind(':');
    const int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    {
        std::lock_guard lock(mutex);
        seen.push_back(target);
        auths.push_back(header_value(head.substr(0, end + 2), "Proxy-Authorization"));
    }
    const int upstream = port > 0 ? connect_loopback(port) : -1;
    if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28);
        return;
    }
    {
        std::lock_guard lock(mutex);
        open_fds.push_back(upstream);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Bytes the client sent right after its request belong to the tunnel.
    const std::string early = head.substr(end + 4);
    if (!send_all(client, ok.data(), ok.size()) || !send_all(upstream, early.data(), early.size())) return;

    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping) {
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n))) closed = true;
        }
        if (closed) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
}

}  // namespace brenvik_test

#pragma once

// The printer handshake: for one printer on the local network, given by its
// IPv4 address, fetch everything an MQTT link to the broker on the printer
// needs. Stage 2 reads "/info" (a token, the control URL and identity
// strings); stage 3 posts a signed request to the control URL, whose reply
// carries the encrypted link parameters.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lan/lan_fetch_result.hpp"

namespace BrenvikDaemon {

// Namespace scope: a nested struct with defaults can't be a default argument.
struct LanFetchSettings {
    // Deadline of each phase of each of the two HTTP exchanges.
    std::chrono::milliseconds http_timeout{15000};
    // The printer's handshake port.
    std::uint16_t port = 18910;
};

// 32 upper-case hexadecimal characters from 16 random bytes: the daemon's
// machine id, drawn once per process start and sent to printers as "did".
std::string generate_machine_did();

// The stage-3 URL: `ctrl_url` with the signed query (current time in
// milliseconds, a fresh nonce, the signature over the token's first 16
// characters, and the machine id).
std::string build_lan_ctrl_url(const std::string& ctrl_url, const std::string& token, const std::string& did);

class LanDeviceApi {
public:
    using Callback = std::function<void(LanFetchResult result)>;

    LanDeviceApi(boost::asio::io_context& io, std::string did, LanFetchSettings settings = {});
    ~LanDeviceApi();
    LanDeviceApi(const LanDeviceApi&) = delete;
    LanDeviceApi& operator=(const LanDeviceApi&) = delete;

    // Returns at once; the callback runs exactly once, later, on the loop.
    // Fetches are independent (several for one address may run) and cannot
    // be cancelled: the object must outlive every fetch it started.
    void fetch(const std::string& ip, Callback callback);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace BrenvikDaemon

/*
 * Fetches a printer's LAN control parameters in two HTTP stages on an asio io_context. fetch
 * creates a shared FetchCtx that every callback holds. start checks the address and GETs "/info".
 * post_ctrl checks that reply, confines its control URL to the printer and POSTs the signed
 * request. read_ctrl then decrypts the reply's payload. Every path, including exceptions and a bad
 * address, ends in finish, which logs failures and hands the result to the caller's callback. The
 * callbacks capture the Impl through `this`.
 */
#include "lan/lan_device_api.hpp"

#include <array>
#include <exception>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/rand.h>

#include "ipc/json_util.hpp"
#include "lan/lan_ctrl_payload.hpp"
#include "lan/lan_ctrl_url.hpp"
#include "net/http_client.hpp"
#include "net/signing.hpp"

namespace BrenvikDaemon {

namespace {

using nlohmann::json;

// The state of one fetch, shared by its two stages.
struct FetchCtx {
    std::string ip;
    std::string endpoint;  // "<ip>:<port>"
    std::string token;     // from "/info"
    LanIdentity identity;  // from "/info"
    LanDeviceApi::Callback callback;
};

// Builds a result carrying only the error text.
LanFetchResult failure(std::string error) {
    LanFetchResult result;
    result.error = std::move(error);
    return result;
}

bool is_success_status(std::int32_t status) { return status >= 200 && status <= 299; }

}  // namespace

std::string generate_machine_did() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 on success. On any other value, the bytes are refilled from a Mersenne
    // Twister seeded from random_device XORed with the steady clock.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        BOOST_LOG_TRIVIAL(warning) << "lan: RAND_bytes failed; falling back to std random for the machine did";
        std::random_device device;
        std::mt19937_64 engine(static_cast<std::uint64_t>(device()) ^
                               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (auto& b : bytes) b = static_cast<unsigned char>(engine() & 0xff);
    }
    // The 16 bytes become 32 uppercase hex characters, high nibble first.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string did;
    did.reserve(32);
    for (const unsigned char b : bytes) {
        did.push_back(kHex[b >> 4]);
        did.push_back(kHex[b & 0x0f]);
    }
    return did;
}

std::string build_lan_ctrl_url(const std::string& ctrl_url, const std::string& token, const std::string& did) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Each call takes a fresh millisecond timestamp and nonce, so no two signed URLs match.
    return sign_lan_ctrl_url(ctrl_url, token, did, now_ms, sign::gen_nonce());
}

struct LanDeviceApi::Impl {
    Impl(boost::asio::io_context& io, std::string did, LanFetchSettings settings)
        : io(io), client(io), did(std::move(did)), settings(settings) {}

    void start(const std::shared_ptr<FetchCtx>& ctx);
    void on_info(const std::shared_ptr<FetchCtx>& ctx, HttpResponse response);
    void on_ctrl(const std::shared_ptr<FetchCtx>& ctx, HttpResponse response);
    // Checks the stage-2 reply and starts stage 3; a failure to report otherwise.
    std::optional<LanFetchResult> post_ctrl(const std::shared_ptr<FetchCtx>& ctx, const HttpResponse& response);
    LanFetchResult read_ctrl(const FetchCtx& ctx, const HttpResponse& response);
    void finish(const std::shared_ptr<FetchCtx>& ctx, LanFetchResult result);

    HttpRequest request(std::string method, std::string url) const {
        HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.timeout_ms = static_cast<std::int32_t>(settings.http_timeout.count());
        return r;
    }

    boost::asio::io_context& io;
    HttpClient client;
    const std::string did;
    const LanFetchSettings settings;
};

void LanDeviceApi::Impl::start(const std::shared_ptr<FetchCtx>& ctx) {
    if (!is_lan_ipv4_address(ctx->ip)) {
        // Only an address literal may name the host: nothing else reaches the URL.
        boost::asio::post(io, [this, ctx] {
            finish(ctx, failure("stage2 info request failed (http 0): printer address is not an IPv4 address"));
        });
        return;
    }
    client.async_request(request("GET", "http://" + ctx->endpoint + "/info"),
                         [this, ctx](HttpResponse response) { on_info(ctx, std::move(response)); });
}

void LanDeviceApi::Impl::on_info(const std::shared_ptr<FetchCtx>& ctx, HttpResponse response) {
    // Exceptions from parsing the reply or starting the request become a stage-2 failure instead
    // of escaping the io_context handler.
    std::optional<LanFetchResult> failed;
    try {
        failed = post_ctrl(ctx, response);
    } catch (const std::exception& e) {
        failed = failure(std::string("stage2 info response invalid: ") + e.what());
    }
    // nullopt means stage 3 is in flight, and on_ctrl will call finish.
    if (failed) finish(ctx, std::move(*failed));
}

std::optional<LanFetchResult> LanDeviceApi::Impl::post_ctrl(const std::shared_ptr<FetchCtx>& ctx,
                                                            const HttpResponse& response) {
    if (!response.error.empty() || !is_success_status(response.status))
        return failure("stage2 info request failed (http " + std::to_string(response.status) + "): " + response.error);
    // The JSON is parsed only after the status check, so an error page is never read as info.
    const LanInfoResponse info = parse_lan_info_response(parse_peer_json(response.body));
    if (!info.ok) return failure("stage2 info response invalid: " + info.error);
    std::string ctrl_url;
    // The reply is unauthenticated: the signed request goes to the printer or nowhere.
    if (!resolve_lan_ctrl_url(info.ctrl_info_url, ctx->ip, settings.port, ctrl_url))
        return failure("stage2 ctrlInfoUrl points outside the printer");
    // The token is kept as the decryption key source for stage 3, and the identity as a fallback.
    ctx->token = info.token;
    ctx->identity = info.identity;
    BOOST_LOG_TRIVIAL(info) << "lan: posting stage3 /ctrl (did=" << did << ")";
    client.async_request(request("POST", build_lan_ctrl_url(ctrl_url, info.token, did)),
                         [this, ctx](HttpResponse reply) { on_ctrl(ctx, std::move(reply)); });
    return std::nullopt;
}

void LanDeviceApi::Impl::on_ctrl(const std::shared_ptr<FetchCtx>& ctx, HttpResponse response) {
    LanFetchResult result;
    // Any exception from read_ctrl still ends in finish, so the callback always runs.
    try {
        result = read_ctrl(*ctx, response);
    } catch (const std::exception& e) {
        result = failure(std::string("stage3 ctrl response is not a JSON object: ") + e.what());
    }
    finish(ctx, std::move(result));
}

LanFetchResult LanDeviceApi::Impl::read_ctrl(const FetchCtx& ctx, const HttpResponse& response) {
    if (!response.error.empty() || !is_success_status(response.status))
        return failure("stage3 ctrl request failed (http " + std::to_string(response.status) + "): " + response.error);
    const json reply = parse_peer_json(response.body);
    if (!reply.is_object()) return failure("stage3 ctrl response is not a JSON object");
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return failure("stage3 ctrl response is missing object data");
    const std::string iv_token = json_scalar_to_string(*data, "token");
    const std::string info = json_scalar_to_string(*data, "info");
    // Both values are required: token is the IV and info is the ciphertext.
    if (iv_token.empty() || info.empty()) return failure("stage3 ctrl response data is missing token/info");
    // The "/info" token supplies the key, and the ctrl reply's token supplies the IV.
    LanFetchResult result = decrypt_lan_ctrl_payload(ctx.token, iv_token, info);
    // What the payload says of itself wins; "/info" fills the gaps.
    if (result.ok) merge_lan_identity(result.identity, ctx.identity);
    return result;
}

void LanDeviceApi::Impl::finish(const std::shared_ptr<FetchCtx>& ctx, LanFetchResult result) {
    if (!result.ok)
        BOOST_LOG_TRIVIAL(error) << "lan: param fetch failed (" << ctx->endpoint << "): " << result.error;
    // The callback is moved out and cleared, so a second finish on the same context finds none and
    // cannot call it twice.
    auto callback = std::move(ctx->callback);
    ctx->callback = nullptr;
    if (callback) callback(std::move(result));
}

LanDeviceApi::LanDeviceApi(boost::asio::io_context& io, std::string did, LanFetchSettings settings)
    : impl(std::make_unique<Impl>(io, std::move(did), settings)) {}

LanDeviceApi::~LanDeviceApi() = default;

void LanDeviceApi::fetch(const std::string& ip, Callback callback) {
    // The context is shared, so each pending request's callback keeps it alive until finish runs.
    auto ctx = std::make_shared<FetchCtx>();
    ctx->ip = ip;
    ctx->endpoint = ip + ":" + std::to_string(impl->settings.port);
    ctx->callback = std::move(callback);
    impl->start(ctx);
}

}  // namespace BrenvikDaemon

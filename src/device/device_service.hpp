#pragma once

// The slicer's fourteen device-command actions: each request is checked,
// located through the data center, given a message id "daemon-<n>" and
// carried to the printer over its LAN link in the printer's protocol
// generation (v2, or v1 through the translation tables), as a LAN video
// message, or as an HTTP upload with progress events. The printer's reply
// answers the request; every request is answered exactly once, on the
// requesting session only.
//
// Everything runs on the event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "device/device_data_center.hpp"
#include "device/upload_workers.hpp"
#include "ipc/ipc_message.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "net/http_client.hpp"

namespace BrenvikDaemon {

class IPCServer;
class DeviceArbitrator;

// Namespace scope: a nested struct with defaults can't be a default argument.
struct DeviceTimings {
    // How long a LAN command waits for the printer's reply.
    std::chrono::milliseconds reply_timeout{4000};
    // A parked skip-object query is answered empty-handed after this.
    std::chrono::milliseconds skip_expiry{8000};
    // Each phase of an upload exchange (connect, the whole body, the answer).
    std::chrono::milliseconds upload_timeout{3600000};
    // The check of an upload's file (open, size, modification time): a local
    // disk or a live share answers in milliseconds, a sleeping disk or share
    // wakes within a few seconds; past this the request is refused, well
    // before a slicer gives up waiting for the answer.
    std::chrono::milliseconds upload_file_check_timeout{10000};
    // Each wait of a running upload for the next piece of its file; past
    // this the upload fails. Longer than the check: a share that answered it
    // may stall a while (a server's failover, a slow retransmission).
    std::chrono::milliseconds upload_read_timeout{30000};
    // Threads doing upload file work at most, stuck ones included: one per
    // upload being checked or sent. Beyond it an upload is refused at once.
    std::size_t upload_threads = 32;
};

// The fourteen actions, in registration order.
extern const char* const kDeviceCommandActions[14];

class DeviceService {
public:
    struct DeviceRequest {
        std::string device_id;
        std::string msg_id;
        std::string action;
        nlohmann::json params;
    };

    struct PendingSkipQuery {
        std::weak_ptr<ClientSession> session;
        Brenvik::IPC::IPCMessage request;
        std::string msg_id;
        std::shared_ptr<boost::asio::steady_timer> timer;
        // The nonce the query went out with (none on the cloud road): the
        // printer's reply to it is a skip frame too, but without the list it
        // is what parked the query, not the report.
        std::string reply_key;
        // An expiry already queued when its entry was replaced must not
        // answer the newer request.
        std::uint64_t generation = 0;
    };

    // The arbiter is held only: device commands do not consult leases. A
    // null LAN manager makes every LAN path answer "lan transport unavailable".
    DeviceService(boost::asio::io_context& io, DeviceDataCenter data_center, DeviceArbitrator& arbiter,
                  LanManagerDaemon* lan, EventDispatcher& dispatcher, DeviceTimings timings = {},
                  HttpClientSettings http_settings = {});
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;

    void register_actions(IPCServer& server);
    void handle_device_command(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request,
                               const std::string& action);

    // Every v1 message of a device, after the data center applied it: a skip
    // report answers the device's parked "getSkipObjects" query.
    void on_v1_skip_report(const std::string& device_id, const nlohmann::json& frame);
    void register_skip_query_pending(const std::string& device_id, const std::shared_ptr<ClientSession>& session,
                                     const Brenvik::IPC::IPCMessage& request, const std::string& msg_id,
                                     const std::string& reply_key = {});
    void resolve_skip_query(const std::string& device_id, const nlohmann::json& params);
    std::size_t pending_skip_count() const { return pending_skip_queries.size(); }
    // Threads doing upload file work now, stuck ones included.
    std::size_t upload_file_threads() const { return upload_workers.threads(); }

    // Publishes on the cloud MQTT connection of an account: an ErrorCode
    // value, 0 sent, 4 not live, 7 refused. Installed by start-up; empty
    // counts as not live.
    std::function<int(const std::string& user_id, const std::string& topic, const std::string& payload)>
        cloud_publish;

    // Completions of the LAN v2 and v1 paths and of the cloud v1 path, run
    // once per sent command with its outcome; public so that replies can be
    // fed in directly.
    void on_v2_reply(const std::weak_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message,
                     const DeviceRequest& request, std::chrono::steady_clock::time_point started, bool extrude_read,
                     LanManagerDaemon::DownlinkReply&& reply);
    void on_v1_reply(const std::weak_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message,
                     const DeviceRequest& request, const std::string& reply_key, bool skip_query,
                     LanManagerDaemon::DownlinkReply&& reply);
    // The cloud's answer to a v1 send-order call.
    void on_v1_cloud_reply(const std::weak_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message,
                           const DeviceRequest& request, std::int32_t order_id, bool skip_query,
                           HttpResponse&& response);

    // The cloud v2 path's completion, run once per sent command with the
    // cloud's answer; what it needs of the command travels with it.
    struct CloudV2Reply {
        std::weak_ptr<ClientSession> session;
        Brenvik::IPC::IPCMessage message;
        std::string device_id;
        std::string action;
        std::string path;
        nlohmann::json (*shape)(const nlohmann::json& body) = nullptr;
        bool extrude_read = false;
        std::string user_id;  // the session's account
    };
    void on_v2_cloud_reply(const CloudV2Reply& context, const HttpResponse& response);

private:
    bool require_string_field(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request,
                              const char* field, std::string& out);
    bool require_located_device(const std::string& device_id, const std::shared_ptr<ClientSession>& session,
                                const Brenvik::IPC::IPCMessage& request, dc::LocatedDevice& out);
    void fill_task_id(const dc::LocatedDevice& device, DeviceRequest& request);
    // The shadow's optimistic update, once a command has gone out.
    void apply_sent_bookkeeping(const dc::LocatedDevice& device, const DeviceRequest& request,
                                const std::shared_ptr<ClientSession>& session);

    void dispatch(const dc::LocatedDevice& device, const DeviceRequest& request,
                  const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    // One road each, in the file of its name (dispatch_v2_lan in lan_v2_dispatch.cpp).
    void dispatch_v2_lan(const dc::LocatedDevice& device, const DeviceRequest& request,
                         const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    void dispatch_v1_lan(const dc::LocatedDevice& device, const DeviceRequest& request,
                         const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    void dispatch_lan_video(const dc::LocatedDevice& device, const DeviceRequest& request,
                            const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    void dispatch_v2_cloud(const dc::LocatedDevice& device, const DeviceRequest& request,
                           const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    // The checks both LAN roads make before anything is sent: a LAN transport
    // and a model id for the downstream topic. On a refusal the session is
    // answered and false returned; `road` is "v1_lan" or "v2_lan".
    bool lan_command_ready(const dc::LocatedDevice& device, const DeviceRequest& request,
                           const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message,
                           const char* road);
    // The checks both cloud roads make before anything is sent: a cloud
    // printer id, the session's own logged-in account with a base URL (never
    // the owner's), a device of that account. On a refusal the session is
    // answered and nothing is returned; `road` is "v1_cloud" or "v2_cloud".
    std::optional<dc::UserAuth> cloud_command_auth(const dc::LocatedDevice& device, const DeviceRequest& request,
                                                   const std::shared_ptr<ClientSession>& session,
                                                   const Brenvik::IPC::IPCMessage& message, const char* road);
    void dispatch_lan_upload_file(const dc::LocatedDevice& device, const DeviceRequest& request,
                                  const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    // What a worker found at "file_path" of an upload.
    struct UploadFileInfo {
        bool opened = false;
        std::string open_error;  // why it could not be opened
        std::error_code size_error;
        std::error_code mtime_error;
        std::uint64_t size = 0;
        std::filesystem::file_time_type mtime;
    };
    static UploadFileInfo inspect_upload_file(const std::string& path);
    // An upload whose file is being looked at, on the loop: answered by the
    // worker's findings or by the deadline, whichever comes first, and then
    // forgotten. Held by the service alone; the worker holds it weakly.
    struct UploadFileCheck {
        explicit UploadFileCheck(boost::asio::io_context& io) : deadline(io) {}
        std::uint64_t id = 0;
        boost::asio::steady_timer deadline;
        std::string url;
        DeviceRequest request;
        std::weak_ptr<ClientSession> session;
        Brenvik::IPC::IPCMessage message;
        std::string file_path;
        std::string target;
        std::shared_ptr<UploadWorker> worker;  // the upload's, for the reads of the body too
    };
    void on_upload_file_checked(UploadFileCheck& check, const UploadFileInfo& file);
    void on_upload_file_check_timeout(UploadFileCheck& check);
    // The rest of the dispatch, on the loop once the file was looked at.
    void start_lan_upload(const UploadFileCheck& check, const std::shared_ptr<ClientSession>& session,
                          const UploadFileInfo& file);

    // Cloud printers of protocol v1: the send-order call, and the two status
    // reports published on the account's cloud MQTT connection.
    void dispatch_v1_cloud(const dc::LocatedDevice& device, const DeviceRequest& request,
                           const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& message);
    void dispatch_v1_cloud_shengwang_report(const dc::LocatedDevice& device, const DeviceRequest& request,
                                            const std::shared_ptr<ClientSession>& session,
                                            Brenvik::IPC::IPCMessage&& message);

    void on_skip_expired(const std::string& device_id, std::uint64_t generation);

    boost::asio::io_context& io;
    DeviceDataCenter data_center;
    DeviceArbitrator& arbiter;
    HttpClient http;
    LanManagerDaemon* lan;
    EventDispatcher& dispatcher;
    DeviceTimings timings;
    std::map<std::string, PendingSkipQuery> pending_skip_queries;
    std::uint64_t request_counter = 0;
    std::uint64_t skip_generation = 0;
    std::uint32_t upload_seq = 0;
    // Upload file work (the check of "file_path", the reads of the body)
    // runs off the loop, on a thread of the upload's own.
    UploadWorkers upload_workers;
    std::map<std::uint64_t, std::shared_ptr<UploadFileCheck>> upload_checks;
    std::uint64_t upload_check_counter = 0;
};

// Sends the answer on the session's own transport.
void send_to_session(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message);

}  // namespace BrenvikDaemon

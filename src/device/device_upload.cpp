// "lan_upload_file": the file goes to the printer's upload endpoint as a
// multipart form streamed from disk; the request is answered at once and the
// outcome reaches the requesting session as "upload_progress" events.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/log/trivial.hpp>

#include "device/command_helpers.hpp"
#include "device/device_service.hpp"
#include "device/upload_form.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/http_session.hpp"
#include "platform/file_ops.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// What the progress reporter and the completion share.
struct UploadProgress {
    // Each event bumps this dispatcher's sequence and carries the new value; start_lan_upload sets
    // it to the service's own dispatcher.
    EventDispatcher* dispatcher = nullptr;
    // Held weakly so that a slow upload does not keep a closed session alive; once the session is
    // gone, emit sends nothing.
    std::weak_ptr<ClientSession> session;
    // Set to "lan:<device_id>", and task_id to the request's msg_id. The immediate answer carries
    // that same msg_id, so the slicer can match each event to its request.
    std::string route_key;
    std::string task_id;
    // -1 means no percent has been reported yet. Later it holds the last percent sent, which lets
    // repeats be dropped and gives the percent a failure is reported at.
    std::int32_t last_percent = -1;

    // "uploading" goes out as a plain event. Any other state goes out as a kept event.
    void emit(std::int32_t percent, const char* state) {
        const auto s = session.lock();
        if (!s) return;
        json payload{{"route_key", route_key}, {"task_id", task_id}, {"percent", percent}, {"state", state}};
        // "done" and "failed" are the only word of how the upload ended: kept like an answer.
        if (std::string_view(state) == "uploading")
            s->deliver_event("upload_progress", payload, ++dispatcher->sequence);
        else
            s->deliver_kept_event("upload_progress", payload, ++dispatcher->sequence);
    }
    // A failure before any progress reports 0; a failure after 37% was reported reports 37.
    std::int32_t failed_percent() const { return last_percent < 0 ? 0 : last_percent; }
};

}  // namespace

// Runs on a worker: opening may block on a hung mount. Only a regular file
// is opened, and never read here.
DeviceService::UploadFileInfo DeviceService::inspect_upload_file(const std::string& path) {
    UploadFileInfo info;
    // Symlinks are followed. A path that resolves to something other than a regular file fails
    // here instead of opening, so a FIFO cannot block on open.
    const int fd = platform::open_regular_file(path.c_str(), O_RDONLY, 0, /*follow_links=*/true);
    if (fd < 0) {
        // EINVAL is read as "not a regular file"; any other errno is reported with its standard
        // text.
        info.open_error = errno == EINVAL ? "not a regular file" : std::generic_category().message(errno);
        return info;
    }
    ::close(fd);
    // Size and modification time are read by path after the descriptor is closed, using the
    // error-code overloads, so a failure is recorded and never thrown.
    info.opened = true;
    info.size = std::filesystem::file_size(path, info.size_error);
    // The modification time is only read once the size succeeded, so at most one of the two errors
    // is ever set.
    if (!info.size_error) info.mtime = std::filesystem::last_write_time(path, info.mtime_error);
    return info;
}

void DeviceService::dispatch_lan_upload_file(const dc::LocatedDevice& device, const DeviceRequest& request,
                                             const std::shared_ptr<ClientSession>& session, IPCMessage&& message) {
    const std::string& device_id = request.device_id;
    const std::string id = log_text(device_id);
    // A device with no shadow gets an empty URL and is refused just like a shadow with no URL.
    const std::string url = device.shadow ? device.shadow->info.file_upload_url : std::string();
    if (url.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id
                                   << ": shadow has no file_upload_url";
        send_to_session(session, make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE,
                                                     "device " + device_id + " has no file_upload_url"));
        return;
    }
    // The URL comes from the printer's status message; the user's file and the
    // printer's token go only to the address the link was made with.
    std::vector<std::string> addresses{device.shadow->lan.ip};
    // The shadow's LAN address is always a candidate. The live link's address is added only when a
    // LAN manager exists and holds a connection for this device.
    if (lan) {
        if (const auto* link = lan->find_connection(device_id)) addresses.push_back(link->ip);
    }
    // The URL must pass upload_url_on_printer against these addresses; otherwise the request is
    // answered DEVICE_UNAVAILABLE and nothing is read or sent.
    if (!upload_url_on_printer(url, addresses)) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id
                                   << ": file_upload_url is not on the printer's address";
        send_to_session(session, make_error_response(message, ErrorCode::DEVICE_UNAVAILABLE,
                                                     "device " + device_id +
                                                         " file_upload_url is not on the printer's address"));
        return;
    }
    // A missing field reads as an empty string. An empty target means the last component of
    // file_path names the upload later.
    const std::string file_path = json_get_string(request.params, "file_path", "");
    const std::string target = json_get_string(request.params, "target", "");
    // The path is the slicer's to name: a FIFO, a device or a hung network
    // mount must stop neither the loop nor other uploads, so it is looked at
    // on the upload's own worker, and the request goes on once the answer is
    // back or is refused at the deadline.
    auto worker = upload_workers.open();
    // A null worker means every one of the upload_threads slots is taken, stuck ones included. The
    // request is refused at once rather than queued.
    if (!worker) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id << ": all "
                                   << timings.upload_threads << " upload file threads are taken";
        send_to_session(session, make_error_response(message, ErrorCode::INTERNAL_ERROR,
                                                     "too many uploads in progress"));
        return;
    }
    auto check = std::make_shared<UploadFileCheck>(io);
    // Ids start at 1 and only grow, so an id cannot be reused while an earlier check is still in
    // upload_checks.
    check->id = ++upload_check_counter;
    check->url = url;
    check->request = request;
    check->session = session;
    check->message = std::move(message);
    check->file_path = file_path;
    check->target = target;
    check->worker = worker;
    // This map entry is the only strong owner of the check. Whichever of the deadline or the
    // worker's result arrives first extracts it, so the other one finds the weak pointer empty.
    upload_checks[check->id] = check;
    // Both ends find the check gone once the service has gone (it owns the
    // checks), and then touch nothing of it.
    const std::weak_ptr<UploadFileCheck> weak = check;
    check->deadline.expires_after(timings.upload_file_check_timeout);
    check->deadline.async_wait([this, weak](const boost::system::error_code& ec) {
        // on_upload_file_checked cancels the timer, and this early return keeps that cancellation
        // from reporting a timeout.
        if (ec == boost::asio::error::operation_aborted) return;
        if (const auto check = weak.lock()) on_upload_file_check_timeout(*check);
    });
    // The worker itself touches nothing of the service or the loop: it may
    // return after both have gone.
    worker->post([this, weak, file_path, link = loop_link(io)] {
        // Runs on the worker thread and may block for as long as the file system takes; nothing on
        // the loop waits for it.
        UploadFileInfo file = inspect_upload_file(file_path);
        link->post([this, weak, file = std::move(file)] {
            // If the deadline already answered, the check is gone and the result is dropped, so
            // the request is answered only once.
            if (const auto check = weak.lock()) on_upload_file_checked(*check, file);
        });
    });
}

void DeviceService::on_upload_file_check_timeout(UploadFileCheck& check) {
    // Erased last: the check holds what is used here.
    const auto held = upload_checks.extract(check.id);
    const auto session = check.session.lock();
    // With the session closed there is no one to answer. Either way, a late result from the worker
    // finds the check gone.
    if (!session) return;
    // With the default timings this is 10000, giving "no answer from the file system within 10000
    // ms".
    const auto waited = timings.upload_file_check_timeout.count();
    BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << log_text(check.request.device_id)
                               << ": file_path=" << log_text(check.file_path) << " gave no answer within " << waited
                               << " ms";
    send_to_session(session, make_error_response(check.message, ErrorCode::TIMEOUT,
                                                 "cannot open file_path " + check.file_path +
                                                     ": no answer from the file system within " +
                                                     std::to_string(waited) + " ms"));
}

void DeviceService::on_upload_file_checked(UploadFileCheck& check, const UploadFileInfo& file) {
    const auto held = upload_checks.extract(check.id);
    // Cancelling makes the deadline's handler run with operation_aborted, and that handler then
    // returns without doing anything.
    check.deadline.cancel();
    // If the session closed while the file was being checked, the upload never starts and the
    // slot's worker is simply released.
    if (const auto session = check.session.lock()) start_lan_upload(check, session, file);
}

void DeviceService::start_lan_upload(const UploadFileCheck& check, const std::shared_ptr<ClientSession>& session,
                                     const UploadFileInfo& file) {
    const std::string& url = check.url;
    const DeviceRequest& request = check.request;
    const IPCMessage& message = check.message;
    const std::string& file_path = check.file_path;
    const std::string& target = check.target;
    const std::string& device_id = request.device_id;
    const std::string id = log_text(device_id);
    // The checks run in the order the worker filled them in: open, size, modification time. Both
    // size and time failures tell the slicer "cannot stat".
    if (!file.opened) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id
                                   << ": cannot open file_path=" << log_text(file_path) << ": " << file.open_error;
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "cannot open file_path " + file_path));
        return;
    }
    if (file.size_error) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id
                                   << ": cannot stat file_path=" << log_text(file_path) << ": "
                                   << file.size_error.message();
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "cannot stat file_path " + file_path));
        return;
    }
    if (file.mtime_error) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id
                                   << ": cannot read mtime of file_path=" << log_text(file_path) << ": "
                                   << file.mtime_error.message();
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "cannot stat file_path " + file_path));
        return;
    }
    const std::uint64_t size = file.size;
    const auto mtime = file.mtime;
    // With an empty target, "/tmp/a/part.gcode" is uploaded as "part.gcode"; a non-empty target is
    // used exactly as given.
    const std::string file_name =
        !target.empty() ? target : std::filesystem::path(file_path).filename().string();
    // A line break in the name would end the part's header early.
    if (has_control_characters(file_name)) {
        BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file dropped, device=" << id
                                   << ": file name contains control characters: " << log_text(file_name);
        send_to_session(session, make_error_response(message, ErrorCode::INVALID_MESSAGE,
                                                     "file name contains control characters"));
        return;
    }
    const std::string token = upload_token(url);
    // upload_seq increments for every upload that gets this far, so two uploads in the same
    // millisecond still get different sequence numbers.
    const std::string boundary = upload_boundary(wall_clock_ms(), upload_seq++);

    HttpRequest upload;
    upload.method = "POST";
    upload.url = url;
    upload.headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
    // This is the size of the file alone, measured by the check; the body also carries the
    // multipart head and tail around it.
    upload.headers["X-File-Length"] = std::to_string(size);
    if (!token.empty()) upload.headers["Authorization"] = "Bearer " + token;
    // The body is the head, then the bytes of file_path streamed from disk, then the tail. The
    // size and mtime found by the check travel with it.
    upload.file_body = FileBodySpec{multipart_head(boundary, file_name), file_path, size, multipart_tail(boundary),
                                    mtime};
    // Body reads run on the same worker that checked the file, so a stalled share stops only this
    // upload and its thread stays counted.
    upload.file_body->offload = [worker = check.worker](std::function<void()> task) { worker->post(std::move(task)); };
    upload.file_body->read_timeout_ms = static_cast<std::int32_t>(timings.upload_read_timeout.count());
    upload.timeout_ms = static_cast<std::int32_t>(timings.upload_timeout.count());
    // No retries: a failed attempt is reported as "failed" and is not sent again.
    upload.max_retries = 0;

    auto progress = std::make_shared<UploadProgress>();
    progress->dispatcher = &dispatcher;
    progress->session = session;
    progress->route_key = "lan:" + device_id;
    progress->task_id = request.msg_id;
    upload.progress = [progress](std::uint64_t sent, std::uint64_t total) {
        // Once 100% has been reported, a call with a total of 0 is ignored.
        if (total == 0 && progress->last_percent == 100) return;
        const std::int32_t percent = upload_percent(sent, total);
        // A percent equal to the last one is not sent again, so each distinct value produces at
        // most one event.
        if (percent == progress->last_percent) return;
        progress->last_percent = percent;
        progress->emit(percent, "uploading");
    };

    BOOST_LOG_TRIVIAL(info) << "device_service: lan_upload_file device=" << id << " file_path=" << log_text(file_path)
                            << " filename=" << log_text(file_name) << " url=" << log_text(redact_upload_token(url, token))
                            << " bytes=" << size << " auth=" << (token.empty() ? "none" : "bearer");
    // The slicer is answered before any byte goes out. This answer only means the upload was
    // accepted; how it ends arrives as an "upload_progress" event with task_id equal to msg_id.
    send_to_session(session, make_response(message, json{{"code", 200},
                                                          {"msg_id", request.msg_id},
                                                          {"target", file_name},
                                                          {"transport_ok", true}}));
    http.async_request(std::move(upload), [progress, id, file_name, size](HttpResponse response) {
        if (!response.error.empty()) {
            BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file transport failed, device=" << id
                                       << " error=" << log_text(response.error);
            progress->emit(progress->failed_percent(), "failed");
            return;
        }
        // Any status outside 2xx counts as a failure, reported at the last percent sent.
        if (response.status < 200 || response.status > 299) {
            BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file http status=" << response.status
                                       << " device=" << id;
            progress->emit(progress->failed_percent(), "failed");
            return;
        }
        const json body = parse_peer_json(response.body);
        if (body.is_object()) {
            const auto code = body.find("code");
            // Only an integer code other than 200 counts as a refusal. A missing code, a string or
            // fractional code, or a body that is not an object passes through as done; for
            // example, {"code":401} fails but {"code":"401"} is done.
            if (code != body.end() && (code->is_number_integer() || code->is_number_unsigned()) &&
                !(code->is_number_integer() && code->get<std::int64_t>() == 200)) {
                BOOST_LOG_TRIVIAL(warning) << "device_service: lan_upload_file business failure, device=" << id
                                           << " filename=" << log_text(file_name) << " code="
                                           << code->dump() << " message="
                                           << log_text(json_get_string(body, "message", ""));
                // The whole body reached the printer, so its refusal is reported at 100.
                progress->emit(100, "failed");
                return;
            }
        }
        BOOST_LOG_TRIVIAL(info) << "device_service: lan_upload_file done, device=" << id
                                << " filename=" << log_text(file_name) << " bytes=" << size
                                << " status=" << response.status << " body=" << log_text(response.body);
        progress->emit(100, "done");
    });
}

}  // namespace BrenvikDaemon

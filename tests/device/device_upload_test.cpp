// "lan_upload_file" against a fake printer's upload endpoint: the multipart
// bytes and headers it receives, progress events, and every way an upload
// ends.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "device_service_fixture.hpp"
#include "support/fake_printer.hpp"
#include "support/hung_mount.hpp"
#include "support/netns.hpp"

using namespace std::chrono_literals;
using brenvik_test::FakePrinter;
using brenvik_test::HttpTestServer;
using brenvik_test::RecordedRequest;
using brenvik_test::ServerReply;
using nlohmann::json;

namespace {

constexpr const char* kDevice = "DEV-UP";

// Threads of this process doing upload file work, found by their name.
std::size_t upload_threads_alive() {
    // Counts entries under /proc/self/task whose comm name is "th_upload_io". If the directory
    // cannot be read, ec takes the error and the count is 0.
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "th_upload_io") ++n;
    }
    return n;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // Deterministic bytes in 0..250. For example i=0 gives 7, i=1 gives 138 and i=2 gives 269 %
    // 251 = 18. Zero bytes occur too, so the body comparison covers binary content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

class DeviceUploadTest : public brenvik_test::DeviceServiceFixture {
protected:
    void SetUp() override {
        DeviceServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        slicer = client();
    }

    // The device's shadow points at this printer's upload endpoint.
    void use_printer(const FakePrinter& printer, const std::string& url = {}) {
        // The shadow's LAN ip is the fake printer's address, which the upload URL host is checked
        // against.
        add_shadow(kDevice, "v2", "M1", printer.ip());
        // An empty url means the printer's own upload URL; a non-empty one replaces it.
        edit_shadow(kDevice, [&](auto& s) { s.info.file_upload_url = url.empty() ? printer.upload_url() : url; });
    }

    std::string write_file(const std::string& name, const std::string& bytes) {
        const std::string path = (dir / name).string();
        // Written in binary mode, so the file holds exactly these bytes.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Every "upload_progress" event up to the final one.
    std::vector<json> progress_until_final() {
        // Returns early and possibly empty when wait_event gives nothing. Otherwise it stops after
        // the first event whose state is not "uploading".
        std::vector<json> seen;
        for (;;) {
            auto event = slicer->wait_event("upload_progress");
            if (!event) return seen;
            seen.push_back((*event)["payload"]);
            if (seen.back()["state"] != "uploading") return seen;
        }
    }

    std::unique_ptr<brenvik_test::IpcClient> slicer;
};

TEST_F(DeviceUploadTest, StreamsTheMultipartFormWithProgress) {
    FakePrinter printer(63);
    use_printer(printer);
    const std::string content = pattern(300000);
    const std::string path = write_file("cube.gcode", content);
    // The quote and backslash in the target test how the multipart filename is escaped.
    const std::string target = R"(cube "v2" \ final.gcode)";

    const auto reply = slicer->call("lan_upload_file", {{"device_id", kDevice}, {"file_path", path}, {"target", target}});
    ASSERT_TRUE(reply);
    // The answer arrives before the transfer finishes; progress follows as events.
    EXPECT_EQ((*reply)["payload"],
              json({{"code", 200}, {"msg_id", "daemon-1"}, {"target", target}, {"transport_ok", true}}));

    const auto events = progress_until_final();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(),
              json({{"percent", 100}, {"route_key", "lan:DEV-UP"}, {"state", "done"}, {"task_id", "daemon-1"}}));
    // Starting at -1 lets the first progress value be anything from 0 up. Each later one must be
    // strictly larger, and the last "uploading" event must reach 100.
    int last = -1;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["state"], "uploading");
        EXPECT_GT(events[i]["percent"].get<int>(), last) << "only changes are reported";
        last = events[i]["percent"];
    }
    EXPECT_EQ(last, 100);

    const auto requests = printer.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/upload?s=upload-token-63");
    EXPECT_EQ(r.header("Authorization"), "Bearer upload-token-63");
    EXPECT_EQ(r.header("X-File-Length"), std::to_string(content.size()));
    const std::string type = r.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    // rfind at position 0 checks a prefix: it returns 0 only when type starts with prefix.
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.rfind("----BrenvikDaemonUpload", 0), 0u);
    // The "filename" part carries the target unchanged. In the "gcode" part's Content-Disposition,
    // each quote becomes \" and each backslash becomes \\.
    const std::string expected = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" +
                                 target + "\r\n--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"gcode\"; filename=\"cube \\\"v2\\\" \\\\ "
                                 "final.gcode\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                 content + "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body_size, expected.size());
    EXPECT_TRUE(r.body == expected) << "multipart body differs";
}

TEST_F(DeviceUploadTest, RefusedBeforeAnythingIsSent) {
    FakePrinter printer(64);
    use_printer(printer);
    const std::string path = write_file("a.gcode", "G28\n");
    auto upload = [&](json extra = json::object()) {
        json payload{{"device_id", kDevice}, {"file_path", path}};
        if (extra.is_object()) payload.update(extra);
        return slicer->call("lan_upload_file", payload);
    };
    // CR and LF in the target are refused before any request is built.
    expect_error(upload({{"target", "a\r\nX-Evil: 1"}}), 1, "file name contains control characters");
    // Built with an explicit length so that the NUL byte stays in the string.
    expect_error(upload({{"target", std::string("a\0b", 3)}}), 1, "file name contains control characters");
    // Only a regular file is opened: a folder, a FIFO or a device never is.
    const std::string fifo = (dir / "fifo.gcode").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A missing path, a directory, a FIFO and /dev/zero all give the same "cannot open" error.
    for (const std::string& refused : {(dir / "missing.gcode").string(), dir.path().string(), fifo,
                                       std::string("/dev/zero")}) {
        SCOPED_TRACE(refused);
        expect_error(upload({{"file_path", refused}}), 1, "cannot open file_path " + refused);
    }

    // The URL came from a status message: only the printer's own address is trusted.
    for (const std::string& url : {"http://127.0.0.99:" + std::to_string(printer.port()) + "/upload?s=t",
                                  "http://" + printer.ip() + "@127.0.0.99/upload", "ftp://" + printer.ip() + "/u"}) {
        SCOPED_TRACE(url);
        edit_shadow(kDevice, [&](auto& s) { s.info.file_upload_url = url; });
        expect_error(upload(), 10, "device DEV-UP file_upload_url is not on the printer's address");
    }
    edit_shadow(kDevice, [](auto& s) { s.info.file_upload_url.clear(); });
    expect_error(upload(), 10, "device DEV-UP has no file_upload_url");
    // No refusal sent a request or published a progress event.
    EXPECT_TRUE(printer.requests().empty());
    EXPECT_TRUE(slicer->events.empty());

    // Without a target the name is the file's own; without "s" no token goes out.
    edit_shadow(kDevice, [&](auto& s) { s.info.file_upload_url = printer.url("/upload?x=1"); });
    const auto reply = upload();
    ASSERT_TRUE(reply);
    // Without a target, the file's own name is used.
    EXPECT_EQ((*reply)["payload"]["target"], "a.gcode");
    const auto events = progress_until_final();
    ASSERT_FALSE(events.empty());
    // The accepted call still fails in the end, because the URL had no "s" query and so no token
    // was sent.
    EXPECT_EQ(events.back()["state"], "failed");  // the printer wants its token
    ASSERT_EQ(printer.requests().size(), 1u);
    EXPECT_FALSE(printer.requests()[0].has_header("Authorization"));
}

TEST_F(DeviceUploadTest, HowThePrinterAnswersDecidesTheFinalEvent) {
    FakePrinter printer(65);
    use_printer(printer);
    const std::string path = write_file("b.gcode", pattern(70000));
    const struct {
        const char* name;
        std::string raw;
        const char* state;
    } kCases[] = {
        {"printer error", HttpTestServer::response(500, "oops"), "failed"},
        {"business failure", HttpTestServer::response(200, R"({"code":500,"message":"disk full"})"), "failed"},
        {"code 200", HttpTestServer::response(200, R"({"code":200})"), "done"},
        {"not json", HttpTestServer::response(200, "fine"), "done"},
        {"code as text", HttpTestServer::response(200, R"({"code":"500"})"), "done"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each request gets this raw HTTP response in place of the printer's normal one.
        printer.set_intercept([raw = c.raw](const RecordedRequest&) { return std::optional<ServerReply>{{raw}}; });
        ASSERT_EQ((*slicer->call("lan_upload_file", {{"device_id", kDevice}, {"file_path", path}}))["error_code"], 0);
        const auto events = progress_until_final();
        ASSERT_FALSE(events.empty());
        // The whole body went out before the printer answered.
        EXPECT_EQ(events.back()["percent"], 100);
        // Only an HTTP error or a JSON integer code other than 200 means failure. Non-JSON text
        // and a code written as the string "500" both count as done.
        EXPECT_EQ(events.back()["state"], c.state);
    }
    // Only the business failure case writes this line, with the printer's code and message.
    EXPECT_EQ(logs.count("device_service: lan_upload_file business failure, device=DEV-UP filename=b.gcode code=500 "
                         "message=disk full"),
              1u);
}

TEST_F(DeviceUploadTest, FileChangedMidUploadFails) {
    FakePrinter printer(66, 0, {}, 4ms);
    use_printer(printer);
    // Larger than what the loopback socket buffers absorb, so that the file is
    // still being read when it changes.
    const std::string path = write_file("c.gcode", pattern(16000000));
    // Accepted at once; the failure shows up only in the events.
    ASSERT_EQ((*slicer->call("lan_upload_file", {{"device_id", kDevice}, {"file_path", path}}))["error_code"], 0);
    auto first = slicer->wait_event("upload_progress");
    ASSERT_TRUE(first);
    // Appended after the first progress event, while the file is still being read.
    std::ofstream(path, std::ios::binary | std::ios::app) << "appended";
    auto events = progress_until_final();
    ASSERT_FALSE(events.empty());
    // The percent before failure comes from the event just before the final one, or from the first
    // event if only the final one was collected.
    const json last_uploading = events.size() > 1 ? events[events.size() - 2] : (*first)["payload"];
    EXPECT_EQ(events.back()["state"], "failed");
    // The failure keeps the last reported percent and stays below 100.
    EXPECT_EQ(events.back()["percent"], last_uploading["percent"]);
    EXPECT_LT(events.back()["percent"].get<int>(), 100);
}

TEST_F(DeviceUploadTest, NoConnectionFailsAtZero) {
    FakePrinter printer(67);
    // The port comes from pick_free_port, and nothing is expected to be listening on it, so the
    // connection is refused.
    use_printer(printer, "http://" + printer.ip() + ":" + std::to_string(brenvik_test::pick_free_port()) + "/upload");
    const std::string path = write_file("d.gcode", "G1\n");
    ASSERT_EQ((*slicer->call("lan_upload_file", {{"device_id", kDevice}, {"file_path", path}}))["error_code"], 0);
    const auto events = progress_until_final();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "failed");
    // Failing before any byte is sent reports percent 0.
    EXPECT_EQ(events.back()["percent"], 0);
}

TEST_F(DeviceUploadTest, ClosedSessionGetsNothingAndUsesNoNumbers) {
    FakePrinter printer(68, 0, {}, 4ms);
    use_printer(printer);
    const std::string path = write_file("e.gcode", pattern(1000000));
    ASSERT_EQ((*slicer->call("lan_upload_file", {{"device_id", kDevice}, {"file_path", path}}))["error_code"], 0);
    const std::size_t before = sessions();
    slicer->close();
    // The test waits until the server has dropped the closed session before taking the
    // dispatcher's sequence.
    ASSERT_TRUE(eventually([&] { return sessions() == before - 1; }));
    const std::uint64_t sequence = on_loop([this] { return dispatcher.sequence; });
    ASSERT_TRUE(eventually([&] {
        const auto r = printer.requests();
        return !r.empty() && r[0].complete;
    }));
    // The upload still runs to its end after the session has gone; the log line records 1000000
    // bytes and the printer's reply.
    ASSERT_TRUE(eventually([&] { return logs.count("device_service: lan_upload_file done, device=DEV-UP filename=e.gcode "
                                                   "bytes=1000000 status=200 body={\"code\":200,\"msg\":\"ok\"}") == 1; }));
    // An unchanged sequence means no progress event was published once the session had gone.
    EXPECT_EQ(on_loop([this] { return dispatcher.sequence; }), sequence);
}

TEST_F(DeviceUploadTest, AHungFileHoldsUpOnlyItsOwnUpload) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    // Opens get 2 s, each read gets 3 s, and at most 7 upload threads may exist at once.
    device_timings.upload_file_check_timeout = 2000ms;
    device_timings.upload_read_timeout = 3000ms;
    device_timings.upload_threads = 7;
    restart_service();
    FakePrinter printer(69);
    use_printer(printer);
    using Hold = brenvik_test::HungMount::Hold;
    brenvik_test::HungMount share;
    std::filesystem::create_directory(dir / "share");
    std::string error;
    ASSERT_TRUE(share.mount(dir / "share", error)) << error;
    share.add_file("running.gcode", pattern(1500000), Hold::reads);
    // Files held at open never return from open; files held on reads open but stall on their
    // reads.
    for (int i = 0; i < 6; ++i) share.add_file("stuck-" + std::to_string(i) + ".gcode", "G28\n", Hold::opens);
    share.add_file("stalled.gcode", pattern(300000), Hold::reads);
    auto upload = [&](brenvik_test::IpcClient& c, const std::filesystem::path& path) {
        return c.send_request("lan_upload_file", {{"device_id", kDevice}, {"file_path", path.string()}});
    };
    // Looks for a request's answer among the frames that the client stored without handling.
    auto answer = [](const brenvik_test::IpcClient& c, const std::string& id) -> const json* {
        for (const auto& frame : c.others)
            if (frame.value("request_id", "") == id) return &frame;
        return nullptr;
    };

    // An upload already running, waiting for the next piece of its file.
    ASSERT_EQ((*slicer->wait_response(upload(*slicer, share.path("running.gcode"))))["error_code"], 0);
    ASSERT_TRUE(eventually([&] { return share.held("running.gcode") == 1; }));

    // Four uploads of files whose open never returns, one whose reads never do.
    auto stuck = client();
    std::vector<std::string> stuck_ids;
    const auto sent = std::chrono::steady_clock::now();
    // Sent without waiting: these answers come only when the 2 s open check gives up.
    for (int i = 0; i < 4; ++i) stuck_ids.push_back(upload(*stuck, share.path("stuck-" + std::to_string(i) + ".gcode")));
    auto stalled = client();
    // Answered successfully, so this file opened; only its reads hang.
    ASSERT_EQ((*stalled->wait_response(upload(*stalled, share.path("stalled.gcode"))))["error_code"], 0);
    // Six held: the running read, the four stuck opens and the stalled read.
    ASSERT_TRUE(eventually([&] { return share.held() == 6; }));

    // The running upload goes on to its end, and so does a later upload of
    // a local file, while the hung ones hold their threads.
    share.let_go("running.gcode");
    auto events = progress_until_final();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "done");
    const std::string local = write_file("local.gcode", pattern(200000));
    // A local file uploads normally while the hung threads stay blocked.
    ASSERT_EQ((*slicer->wait_response(upload(*slicer, local)))["error_code"], 0);
    events = progress_until_final();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "done");
    const auto seen = printer.requests();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const RecordedRequest& r) { return r.complete; }), 2);
    // Five held: the four stuck opens and the stalled read.
    EXPECT_EQ(share.held(), 5u);

    // The hung ones end at their deadlines: the checks are refused, the
    // stalled upload fails.
    ASSERT_TRUE(stuck->wait_until(
        [&] { return std::all_of(stuck_ids.begin(), stuck_ids.end(), [&](const auto& id) { return answer(*stuck, id); }); },
        10s));
    // The stuck answers come no sooner than the 2000 ms file check timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 2000ms);
    for (int i = 0; i < 4; ++i) {
        const std::string path = share.path("stuck-" + std::to_string(i) + ".gcode").string();
        expect_error(*answer(*stuck, stuck_ids[i]), 5,
                     "cannot open file_path " + path + ": no answer from the file system within 2000 ms");
    }
    const auto failed = stalled->wait_event_where(
        "upload_progress", [](const json& e) { return e["payload"]["state"] != "uploading"; }, 10s);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["payload"]["state"], "failed");
    EXPECT_EQ(logs.count("device_service: lan_upload_file transport failed, device=DEV-UP error=file read: timed out "
                         "after 3000 ms"),
              1u);

    // The threads of finished uploads end; the stuck ones still count, and
    // beyond the ceiling an upload is refused at once.
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return service->upload_file_threads(); }) == 5; }));
    upload(*stuck, share.path("stuck-4.gcode"));
    upload(*stuck, share.path("stuck-5.gcode"));
    // Two more stuck opens bring the total to 7 threads, the ceiling.
    ASSERT_TRUE(eventually([&] { return share.held() == 7; }));
    // With all 7 threads in use, a new upload is refused at once with code 7.
    expect_error(slicer->call("lan_upload_file", {{"device_id", kDevice}, {"file_path", local}}), 7,
                 "too many uploads in progress");

    // The service goes without waiting for its stuck threads; when the mount
    // answers at last, they end without touching what has gone.
    on_loop([&] { service.reset(); });
    // Once the mount fails its pending calls, the threads finish and close their files.
    share.fail_all();
    EXPECT_TRUE(eventually([&] { return upload_threads_alive() == 0 && share.open_files() == 0; }));
}

}  // namespace

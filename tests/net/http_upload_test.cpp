/*
 * Tests streaming file uploads, where FileBodySpec wraps a file between an in-memory prefix and
 * suffix. The client sends the body in upload_chunk_bytes steps and reports each write through
 * progress. The fixture's upload helper records the file's size and modification time when the
 * request is built, and collects every progress report for expect_steps. offload moves file reads
 * onto a two-thread ThreadPool, and some tests hold those tasks instead to act as a hung mount.
 * Cases cover a 100 MB body checked by MD5, chunk sizes, a source file changing before or during
 * the upload, the write deadline and the file-read deadline.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "daemon/thread_pool.hpp"
#include "net/http_fixture.hpp"
#include "net/signing.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace BrenvikDaemon;
using brenvik_test::HttpTestServer;
using brenvik_test::HttpTestServerOptions;

namespace {

// Deterministic, not compressible by accident: byte i of block b.
std::string block(std::size_t index, std::size_t size) {
    std::string out(size, '\0');
    // For example, in block 1, byte 0 is 131 and byte 256 is (131 + 1792 + 1) & 0xFF = 132, so the
    // bytes do not repeat with a short period.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((index * 131 + i * 7 + (i >> 8)) & 0xFF);
    return out;
}

// Writes block 1 of the given size and returns it, so tests can compare it with the body the
// server saw.
std::string write_file(const std::filesystem::path& path, std::size_t size) {
    std::string content = block(1, size);
    EXPECT_TRUE(brenvik_test::write_text(path, content));
    return content;
}

struct Step {
    std::uint64_t sent;
    std::uint64_t total;
};

class HttpUploadTest : public brenvik_test::HttpFixture {
protected:
    // The size and time are taken here, when the request is built; tests that alter the file
    // afterwards depend on this snapshot to detect the change.
    HttpRequest upload(const std::string& url, const std::filesystem::path& path, std::string prefix = "PRE",
                       std::string suffix = "SUF") {
        HttpRequest r = request(url, "POST");
        FileBodySpec file;
        file.prefix = std::move(prefix);
        file.path = path.string();
        file.size = std::filesystem::file_size(path);
        file.suffix = std::move(suffix);
        file.mtime = std::filesystem::last_write_time(path);
        r.file_body = file;
        // The lambda captures this and appends to steps; tests that reuse the fixture clear steps
        // between cases.
        r.progress = [this](std::uint64_t sent, std::uint64_t total) { steps.push_back({sent, total}); };
        return r;
    }

    // Every report rises (or, for a final empty step, repeats), no step is
    // larger than `limit`, and the last one reports the whole payload.
    void expect_steps(std::uint64_t total, std::uint64_t limit) {
        ASSERT_FALSE(steps.empty());
        std::uint64_t before = 0;
        for (const auto& s : steps) {
            EXPECT_EQ(s.total, total);
            EXPECT_GE(s.sent, before);
            // s.sent is already known to be at least before, so the unsigned subtraction cannot
            // wrap.
            EXPECT_LE(s.sent - before, limit);
            before = s.sent;
        }
        EXPECT_EQ(steps.back().sent, total);
    }

    // File work on worker threads, as the device command service does it.
    void offload(HttpRequest& r) {
        // Each file step runs on one of the two workers; if the pool refuses a task, the test
        // fails.
        r.file_body->offload = [this](std::function<void()> task) { ASSERT_TRUE(workers.enqueue_(task)); };
    }

    HttpClient client{io};
    brenvik_test::TempDir dir;
    std::vector<Step> steps;
    ThreadPool workers{2, "test_io"};
};

}  // namespace

TEST_F(HttpUploadTest, HundredMegabytesStreamFromDiskInChunks) {
    const std::filesystem::path path = dir / "model.gcode";
    constexpr std::size_t kBlock = 1 << 20;
    constexpr std::size_t kBlocks = 100;
    const std::string prefix = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
    const std::string suffix = "\r\n--b--\r\n";
    // The MD5 is built over the prefix, each block and the suffix as the file is written, so it
    // covers the whole body without holding 100 MB in memory.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    EVP_DigestUpdate(md5.get(), prefix.data(), prefix.size());
    {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t b = 0; b < kBlocks; ++b) {
            const std::string bytes = block(b, kBlock);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            EVP_DigestUpdate(md5.get(), bytes.data(), bytes.size());
        }
    }
    EVP_DigestUpdate(md5.get(), suffix.data(), suffix.size());
    unsigned char digest[16];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &digest_size);
    char hex[33] = {};
    // Each call writes two hex digits and a NUL; the next call overwrites that NUL, and the last
    // one fits in the 33rd byte.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);

    HttpTestServerOptions options;
    // The server keeps only the first prefix.size() bytes, so body equals the prefix while
    // body_size and body_md5 cover everything received.
    options.keep_body_bytes = prefix.size();
    HttpTestServer server({}, options);
    auto r = upload(server.url("/upload"), path, prefix, suffix);
    r.headers["Content-Type"] = "multipart/form-data; boundary=b";
    // A sanitizer build on a loaded machine can take longer than the usual
    // write deadline over 100 MB; how long it takes is not what this tests.
    r.timeout_ms = 300000;
    const auto outcome = start(client, r);
    wait(outcome, std::chrono::minutes(5));
    const auto& response = outcome->response;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.error, "");

    // With a 52-byte prefix and a 9-byte suffix, this is 52 + 104857600 + 9 = 104857661.
    const std::uint64_t total = prefix.size() + kBlock * kBlocks + suffix.size();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].complete);
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(total));
    EXPECT_EQ(seen[0].body_size, total);
    EXPECT_EQ(seen[0].body, prefix);
    EXPECT_EQ(seen[0].body_md5, hex);
    // No single step may exceed the default chunk of 65536 bytes.
    expect_steps(total, 65536);
}

TEST_F(HttpUploadTest, WriteStepsFollowTheChunkSize) {
    write_file(dir / "f", 10000);
    write_file(dir / "big", 200000);
    write_file(dir / "empty", 0);
    // step_limit is the largest step a case allows. With chunk 0, the 70000-byte prefix goes out
    // in one step, so the limit is 70000 rather than 64 KiB.
    const struct {
        const char* name;
        const char* file;
        std::string prefix;
        std::string suffix;
        std::uint64_t chunk;
        std::uint64_t step_limit;
    } kCases[] = {
        {"small chunks", "f", std::string(300, 'p'), std::string(50, 's'), 1000, 1000},
        {"chunk 0 reads 64 KiB, steps unlimited", "big", std::string(70000, 'p'), "s", 0, 70000},
        {"empty file still sends prefix and suffix", "empty", "head", "tail", 1000, 1000},
        {"no prefix, no suffix", "f", "", "", 4096, 4096},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        HttpTestServer server;
        auto r = upload(server.url(), dir / c.file, c.prefix, c.suffix);
        r.upload_chunk_bytes = c.chunk;
        EXPECT_EQ(fetch(client, r).status, 200);
        const std::string expected = c.prefix + brenvik_test::read_file(dir / c.file) + c.suffix;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, expected);
        expect_steps(expected.size(), c.step_limit);
    }

    // An in-memory body with progress goes out in steps as well.
    steps.clear();
    HttpTestServer server;
    auto r = request(server.url(), "PUT");
    r.body = block(3, 1050);
    r.upload_chunk_bytes = 100;
    r.progress = [this](std::uint64_t sent, std::uint64_t total) { steps.push_back({sent, total}); };
    EXPECT_EQ(fetch(client, r).status, 200);
    EXPECT_EQ(server.requests()[0].body, r.body);
    expect_steps(1050, 100);
    // Sending 1050 bytes in steps of at most 100 takes at least 11 reports: ten of 100 and one of
    // 50.
    EXPECT_GE(steps.size(), 11u);
}

// Each case alters the file either before the fetch or from inside the progress callback, and the
// table runs once with reads on the loop and once on workers. Every run must end with the same
// error and source_changed set. It must also log one line for the cause and one abort line with
// the token hidden, and leave the server one unfinished request on one connection.
TEST_F(HttpUploadTest, ChangedSourceFileStopsTheUpload) {
    using Change = std::function<void(const std::filesystem::path&)>;
    const auto resize = [](std::uintmax_t size) { return Change([size](const auto& p) { std::filesystem::resize_file(p, size); }); };
    const auto touch = Change([](const auto& p) {
        // Overwritten in place, never shorter for a moment: a worker reading
        // meanwhile sees the same size throughout, and only the time changed.
        std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
        file << std::string(std::filesystem::file_size(p), 'X');
        file.close();
        // Moved 2 s forward so the time no longer matches the one recorded by upload, even though
        // the size is unchanged.
        std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(2));
    });
    const auto remove = Change([](const auto& p) { std::filesystem::remove(p); });
    // At 4096 bytes per chunk this is 16 file chunks, so a change made after the first one still
    // leaves reads to come.
    constexpr std::size_t kSize = 64 * 1024;
    // "cut below what was read" shrinks the file to 100 bytes, under the offset already reached,
    // so the next read comes back short and is logged as an unexpected EOF rather than as a
    // change.
    const struct {
        const char* name;
        Change change;
        bool before_start;
        const char* log;
    } kCases[] = {
        {"grown before start", resize(kSize + 1), true, "http writer: source file changed before read, path="},
        {"shrunk before start", resize(kSize - 1), true, "http writer: source file changed before read, path="},
        {"rewritten before start", touch, true, "http writer: source file changed before read, path="},
        {"deleted before start", remove, true, "http writer: source file changed before read, path="},
        {"grown mid-upload", resize(kSize + 10), false, "http writer: source file changed during read, path="},
        {"cut below what was read", resize(100), false, "http writer: unexpected file EOF"},
        {"cut above what was read", resize(kSize - 100), false, "http writer: source file changed during read, path="},
        {"rewritten mid-upload", touch, false, "http writer: source file changed during read, path="},
        {"deleted mid-upload", remove, false, "http writer: source file changed during read, path="},
    };
    for (const bool offloaded : {false, true})
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + (offloaded ? ", read on a worker" : ", read on the loop"));
        brenvik_test::LogCapture log;
        const auto path = dir / "part.gcode";
        write_file(path, kSize);
        HttpTestServer server;
        // As a printer upload goes: the token in the query.
        auto r = upload(server.url("/upload?s=tok-55"), path);
        r.upload_chunk_bytes = 4096;
        if (offloaded) offload(r);
        bool changed = false;
        if (c.before_start) {
            c.change(path);
            changed = true;
        } else {
            // After the first file chunk went out; the writer reads on at the next step.
            r.progress = [&](std::uint64_t sent, std::uint64_t) {
                // The prefix "PRE" is 3 bytes, so sent > 3 means file bytes have already gone out.
                if (!changed && sent > 3) {
                    c.change(path);
                    changed = true;
                }
            };
        }
        const auto response = fetch(client, r);
        EXPECT_TRUE(changed);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, "source file changed during upload");
        EXPECT_TRUE(response.source_changed);
        const auto logged = [&](const std::string& line) {
            // Log lines ending in "path=" are completed with this run's file path.
            return log.count(line.ends_with("path=") ? line + path.string() : line);
        };
        // A worker reads ahead: the cut can land between its read of the
        // next chunk and its look at the file, which then sees the change
        // before any read comes back short. Either way the upload stops once.
        if (offloaded && std::string_view(c.log) == "http writer: unexpected file EOF") {
            EXPECT_EQ(logged(c.log) + logged("http writer: source file changed during read, path="), 1u);
        } else {
            EXPECT_EQ(logged(c.log), 1u);
        }
        // The abort line shows the query token only in redacted form, and no log line contains it.
        EXPECT_EQ(log.count("http: POST " + server.url("/upload?s=***redacted(6)***") +
                            " aborted: source file changed during upload"),
                  1u);
        EXPECT_EQ(log.count_containing("tok-55"), 0u);
        // The server may record the request after the client has already reported the failure, so
        // the loop runs until it does.
        ASSERT_TRUE(brenvik_test::run_until(io, [&] { return server.requests().size() == 1; }));
        EXPECT_FALSE(server.requests()[0].complete);
        // A changed source is not retried, so a single connection is seen.
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(HttpUploadTest, RewriteIsSentWhenNoTimeWasTaken) {
    const auto path = dir / "f";
    write_file(path, 5000);
    HttpTestServer server;
    auto r = upload(server.url(), path);
    // With no recorded time, a rewrite that keeps the size goes undetected, and the new bytes are
    // sent.
    r.file_body->mtime.reset();
    brenvik_test::write_text(path, std::string(5000, 'n'));
    EXPECT_EQ(fetch(client, r).status, 200);
    EXPECT_EQ(server.requests()[0].body, "PRE" + std::string(5000, 'n') + "SUF");
}

TEST_F(HttpUploadTest, WithoutProgressAChangeIsAPlainWriteFailure) {
    const auto path = dir / "f";
    write_file(path, 5000);
    HttpTestServer server;
    auto r = upload(server.url(), path);
    r.progress = nullptr;
    // The file shrinks before the fetch; without progress this shows up only as a cancelled write,
    // and source_changed stays false.
    std::filesystem::resize_file(path, 10);
    const auto response = fetch(client, r);
    EXPECT_EQ(response.error, "write: Operation canceled");
    EXPECT_FALSE(response.source_changed);
}

// The server pauses 20 ms per read over a 16 MiB body, and the 300 ms deadline covers the whole
// write rather than each chunk, so the upload ends with a timeout well within 5 s.
TEST_F(HttpUploadTest, TheWholeWriteIsOnePhaseUnderTheDeadline) {
    const auto path = dir / "slow.bin";
    write_file(path, 16 << 20);
    HttpTestServerOptions options;
    options.read_pause = std::chrono::milliseconds(20);
    options.keep_body_bytes = 0;
    HttpTestServer server({}, options);
    auto r = upload(server.url(), path);
    r.timeout_ms = 300;
    const auto began = std::chrono::steady_clock::now();
    const auto response = fetch(client, r);
    EXPECT_EQ(response.error, "write: The socket was closed due to a timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // Bytes were still flowing when the deadline struck.
    ASSERT_GE(steps.size(), 2u);
    // More than one default chunk went out before the deadline struck.
    EXPECT_GT(steps.back().sent, 65536u);
    server.stop();
}

TEST_F(HttpUploadTest, FileReadsOnAWorkerSendTheSameBytes) {
    const auto path = dir / "part.gcode";
    const std::string content = write_file(path, 300000);
    HttpTestServer server;
    auto r = upload(server.url(), path);
    offload(r);
    const auto response = fetch(client, r);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.error, "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].body == "PRE" + content + "SUF");
    // 3 + 300000 + 3 = 300006 bytes, reported in steps of at most 64 KiB.
    expect_steps(3 + content.size() + 3, 65536);

    // An empty file still goes through the worker's check and open.
    const auto empty = dir / "empty.gcode";
    write_file(empty, 0);
    auto e = upload(server.url(), empty);
    offload(e);
    EXPECT_EQ(fetch(client, e).status, 200);
    EXPECT_EQ(server.requests().back().body, "PRESUF");
}

TEST_F(HttpUploadTest, AFileReadThatDoesNotReturnHoldsUpOnlyItsUpload) {
    const auto path = dir / "part.gcode";
    const std::string content = write_file(path, 200000);
    HttpTestServer server;
    // The file steps wait here, as on a hung network mount, until released.
    std::vector<std::function<void()>> held;
    auto r = upload(server.url(), path);
    // The tasks are stored instead of run, so the upload waits at its first file step.
    r.file_body->offload = [&held](std::function<void()> task) { held.push_back(std::move(task)); };
    auto stuck = start(client, r);
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return !held.empty(); }));

    // The loop goes on: another request is served to its end meanwhile.
    const auto other = fetch(client, request(server.url("/other")));
    EXPECT_EQ(other.status, 200);
    // calls is still 0, so the held upload has not completed while the other request finished.
    EXPECT_EQ(stuck->calls, 0);

    // Released one at a time on a thread of their own, the steps finish it.
    while (stuck->calls == 0) {
        // Running one step may queue the next, so the loop waits for either a new held task or the
        // completion.
        ASSERT_TRUE(brenvik_test::run_until(io, [&] { return !held.empty() || stuck->calls > 0; }));
        if (held.empty()) break;
        auto task = std::move(held.front());
        held.erase(held.begin());
        // Run on a thread of its own and joined, the way a worker would run it.
        std::thread(task).join();
    }
    wait(stuck);
    EXPECT_EQ(stuck->response.status, 200);
    const auto seen = server.requests();
    // Exactly one recorded request carries the whole body, so the held upload was sent once.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& q) { return q.body == "PRE" + content + "SUF"; }),
              1);
}

TEST_F(HttpUploadTest, AFileReadPastItsDeadlineFailsTheRequest) {
    const auto path = dir / "part.gcode";
    write_file(path, 200000);
    HttpTestServer server;
    std::vector<std::function<void()>> held;
    auto r = upload(server.url(), path);
    r.file_body->offload = [&held](std::function<void()> task) { held.push_back(std::move(task)); };
    // No task is released before this deadline, so the read times out after 150 ms.
    r.file_body->read_timeout_ms = 150;
    const auto began = std::chrono::steady_clock::now();
    const auto response = fetch(client, r);
    EXPECT_EQ(response.error, "file read: timed out after 150 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));

    // The step returns long after its request has ended, on another thread
    // (a hung mount that comes back): it finds nothing left to wake.
    ASSERT_EQ(held.size(), 1u);
    // The late step runs after its request has ended, and the loop then runs briefly so that
    // anything it posted is handled.
    std::thread(std::move(held.front())).join();
    held.clear();
    brenvik_test::run_for(io, std::chrono::milliseconds(20));
}

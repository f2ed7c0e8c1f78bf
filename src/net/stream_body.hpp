#pragma once

// The body type of every request the HTTP session writes: an in-memory body,
// or a file sent between a prefix and a suffix, read chunk by chunk. The file
// is checked against the size and modification time the caller expected
// before it is opened and after every read, so a file changed on disk during
// an upload stops the upload instead of sending a mixture of old and new.
//
// With an `offload` hook the checks, the open and the reads run on a worker
// thread, one step ahead of the serializer: a slow disk or a hung network
// mount then holds up only its own upload, never the event loop. A piece not
// read yet makes the writer report need_buffer; the session is woken through
// when_ready once the worker is done.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace BrenvikDaemon {

// True when the file is gone, has another size or (when given) another
// last-write time.
bool source_file_changed(const std::string& path, std::uint64_t expected_size,
                         const std::optional<std::filesystem::file_time_type>& expected_mtime);

// Runs a task on a worker thread; the task must not touch the event loop's
// state.
using OffloadHook = std::function<void(std::function<void()> task)>;

// The file side of a body read off the loop: one step at a time runs on a
// worker (verify and open, or read the next chunk into the buffer not being
// sent), and its outcome waits here for the writer.
class FileFeed : public std::enable_shared_from_this<FileFeed> {
public:
    enum class Outcome { opened, changed_before_read, open_failed, chunk, read_failed, ended_early, changed_during_read };
    struct Result {
        Outcome outcome = Outcome::opened;
        boost::beast::error_code ec;
        std::size_t bytes = 0;  // of a chunk
        int buffer = 0;         // which buffer holds it
    };

    FileFeed(OffloadHook offload, std::string path, std::uint64_t size,
             std::optional<std::filesystem::file_time_type> mtime, std::size_t chunk_bytes);

    void start_open();
    void start_read(int buffer, std::size_t want);
    // The outcome of the step that ran, once; none while it runs.
    std::optional<Result> take_result();
    bool step_running() const;
    // Calls `wake` once the running step is done: on the worker that ran it,
    // or at once on the caller's thread when none runs. The step may never
    // return (a hung mount), and return after the loop has gone: `wake` must
    // hold loop objects only weakly and reach the loop by a way that
    // outlives it.
    void when_ready(std::function<void()> wake);
    const char* data(int buffer) const { return buffers[buffer].data(); }

private:
    void run_step(std::function<Result()> step);
    Result open_step();
    Result read_step(int buffer, std::size_t want);

    const OffloadHook offload;
    const std::string path;
    const std::uint64_t size;
    const std::optional<std::filesystem::file_time_type> mtime;
    // The worker alone uses the file and the buffer it reads into.
    boost::beast::file_posix file;
    std::vector<char> buffers[2];

    mutable std::mutex mutex;  // guards what follows
    bool running = false;
    std::optional<Result> result;
    std::function<void()> wake;
};

struct StreamBody {
    struct value_type {
        std::string data;  // used when path is empty
        std::string prefix;
        std::string path;
        std::uint64_t size = 0;
        std::string suffix;
        std::uint64_t chunk_bytes = 65536;  // 0 reads 65536
        std::optional<std::filesystem::file_time_type> mtime;
        bool source_changed = false;  // set when the writer stopped because the file changed
        // Set: the file work runs through it (see above); empty: on the
        // caller's thread, inside the serializer.
        OffloadHook offload;
        std::shared_ptr<FileFeed> feed;  // made by the writer when offload is set

        std::uint64_t payload_size() const {
            return path.empty() ? data.size() : prefix.size() + size + suffix.size();
        }
        // After the writer reported need_buffer: `wake` is called once the
        // next piece can be handed out (see FileFeed::when_ready).
        void when_ready(std::function<void()> wake);
    };

    static std::uint64_t size(const value_type& body) { return body.payload_size(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : value(body) {}

        void init(boost::beast::error_code& ec);
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

    private:
        boost::optional<std::pair<const_buffers_type, bool>> abort(boost::beast::error_code& ec);
        boost::optional<std::pair<const_buffers_type, bool>> get_offloaded(boost::beast::error_code& ec);
        std::size_t next_want() const;

        value_type& value;
        boost::beast::file_posix file;
        std::uint64_t remaining = 0;
        int state = 5;
        std::vector<char> chunk_buf;
        int next_buffer = 0;  // offloaded: the buffer the next read fills
    };
};

}  // namespace BrenvikDaemon

/*
 * Produces an HTTP body for Boost.Beast, either from an in-memory string or from a file framed by
 * an optional prefix and suffix. It refuses a file whose size or modification time no longer match
 * what the caller recorded. The writer walks a state number: 0 sends the data, 1 the prefix, 2
 * opens the file, 3 reads chunks, 4 sends the suffix, and 5 is done. Without an offload hook, the
 * file is opened and read inline. With one, FileFeed runs each open or read on the hook, and the
 * writer returns need_buffer until that step's Result is ready, reading ahead into one of two
 * buffers while the other is sent.
 */
#include "net/stream_body.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/log/trivial.hpp>

#include "platform/file_ops.hpp"

namespace BrenvikDaemon {

namespace {
constexpr std::uint64_t kDefaultChunk = 65536;

std::size_t chunk_size(std::uint64_t configured) {
    // A configured size of 0 means 65536 bytes.
    return static_cast<std::size_t>(configured == 0 ? kDefaultChunk : configured);
}

// A FIFO or a device in the file's place is refused rather than read, which
// could block for ever.
void open_for_reading(boost::beast::file_posix& file, const std::string& path, boost::beast::error_code& ec) {
    ec = {};
    // A negative descriptor is reported as a system error code taken from errno.
    const int fd = platform::open_regular_file(path.c_str(), O_RDONLY, 0, /*follow_links=*/true);
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    file.native_handle(fd);
}

// Reads up to `want` bytes, as many read calls as it takes, stopping at the
// end of the file or an error.
std::size_t read_chunk(boost::beast::file_posix& file, char* out, std::size_t want, boost::beast::error_code& ec) {
    std::size_t got = 0;
    // file_posix::read repeats a read interrupted by a signal itself.
    while (got < want) {
        // If a read counts some bytes and then fails, the bytes so far are returned with ec set;
        // callers treat ec as failure either way.
        const std::size_t n = file.read(out + got, want - got, ec);
        if (ec) return got;
        // Zero bytes means end of file, so fewer than `want` bytes can come back without an error.
        if (n == 0) break;
        got += n;
    }
    return got;
}

boost::optional<std::pair<boost::asio::const_buffer, bool>> piece(const std::string& bytes, bool more) {
    // The buffer points into `bytes`, which must outlive it. The bool tells Beast whether more
    // body follows.
    return std::make_pair(boost::asio::const_buffer(bytes.data(), bytes.size()), more);
}

}  // namespace

// A missing file or a size mismatch counts as changed. The mtime is compared only when the caller
// recorded one; otherwise size alone decides.
bool source_file_changed(const std::string& path, std::uint64_t expected_size,
                         const std::optional<std::filesystem::file_time_type>& expected_mtime) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size != expected_size) return true;
    if (expected_mtime) {
        const auto mtime = std::filesystem::last_write_time(path, ec);
        if (ec || mtime != *expected_mtime) return true;
    }
    return false;
}

FileFeed::FileFeed(OffloadHook offload, std::string path, std::uint64_t size,
                   std::optional<std::filesystem::file_time_type> mtime, std::size_t chunk_bytes)
    : offload(std::move(offload)), path(std::move(path)), size(size), mtime(mtime) {
    // Two equal buffers let one chunk be read while the previous one is still being sent.
    buffers[0].assign(chunk_bytes, '\0');
    buffers[1].assign(chunk_bytes, '\0');
}

void FileFeed::start_open() {
    run_step([this] { return open_step(); });
}

void FileFeed::start_read(int buffer, std::size_t want) {
    run_step([this, buffer, want] { return read_step(buffer, want); });
}

// `running` is set and any old result dropped before the step is handed off, so take_result
// returns nothing until this step has finished.
void FileFeed::run_step(std::function<Result()> step) {
    {
        std::lock_guard lock(mutex);
        running = true;
        result.reset();
    }
    // The task holds the feed: a writer gone meanwhile leaves it to finish.
    offload([self = shared_from_this(), step = std::move(step)] {
        Result outcome = step();
        std::function<void()> wake;
        {
            std::lock_guard lock(self->mutex);
            self->result = outcome;
            self->running = false;
            // The wake callback is moved out under the lock and called after the lock is released,
            // so it may call take_result or when_ready without blocking on `mutex`.
            wake = std::move(self->wake);
            self->wake = nullptr;
        }
        if (wake) wake();
    });
}

std::optional<FileFeed::Result> FileFeed::take_result() {
    std::lock_guard lock(mutex);
    // While a step runs, nothing is returned. Once taken, a result is cleared, so the same chunk
    // is never handed out twice.
    if (running) return std::nullopt;
    std::optional<Result> taken = std::move(result);
    result.reset();
    return taken;
}

bool FileFeed::step_running() const {
    std::lock_guard lock(mutex);
    return running;
}

void FileFeed::when_ready(std::function<void()> wake_up) {
    {
        std::lock_guard lock(mutex);
        // If no step is running, its result is already stored, or none was started, so the
        // callback runs at once on the caller's thread.
        if (running) {
            wake = std::move(wake_up);
            return;
        }
    }
    wake_up();
}

FileFeed::Result FileFeed::open_step() {
    Result r;
    // Size and mtime are checked before opening, so a file replaced since it was recorded is
    // reported as changed rather than sent.
    if (source_file_changed(path, size, mtime)) {
        r.outcome = Outcome::changed_before_read;
        return r;
    }
    open_for_reading(file, path, r.ec);
    r.outcome = r.ec ? Outcome::open_failed : Outcome::opened;
    return r;
}

FileFeed::Result FileFeed::read_step(int buffer, std::size_t want) {
    Result r;
    r.buffer = buffer;
    // `want` is clamped to the buffer's length, which is the chunk size given at construction.
    want = std::min(want, buffers[buffer].size());
    r.bytes = read_chunk(file, buffers[buffer].data(), want, r.ec);
    // Outcomes are chosen in this order: error, then zero bytes, then the file changed after the
    // read, then a good chunk. For example, a file cut from 100 to 60 bytes that still yields
    // bytes gives changed_during_read.
    if (r.ec) r.outcome = Outcome::read_failed;
    else if (r.bytes == 0) r.outcome = Outcome::ended_early;
    else if (source_file_changed(path, size, mtime)) r.outcome = Outcome::changed_during_read;
    else r.outcome = Outcome::chunk;
    return r;
}

void StreamBody::value_type::when_ready(std::function<void()> wake) {
    // Without a feed no step is pending, so the callback runs at once.
    if (feed) return feed->when_ready(std::move(wake));
    wake();
}

void StreamBody::writer::init(boost::beast::error_code& ec) {
    ec = {};
    // No path with data starts at 0; no path and no data gives 5, an empty body; a path with a
    // prefix starts at 1; otherwise it starts at 2, straight to the open.
    if (value.path.empty()) state = value.data.empty() ? 5 : 0;
    else state = value.prefix.empty() ? 2 : 1;
    // Dropping any old feed makes a new write start its own open instead of reusing an earlier
    // result.
    value.feed.reset();
}

boost::optional<std::pair<StreamBody::writer::const_buffers_type, bool>> StreamBody::writer::abort(
    boost::beast::error_code& ec) {
    // Every abort, including an early end of file, marks source_changed and reports
    // operation_aborted.
    value.source_changed = true;
    ec = boost::asio::error::operation_aborted;
    return boost::none;
}

std::size_t StreamBody::writer::next_want() const {
    // Never asks past the declared size: remaining 10000 with a 65536 chunk gives 10000.
    return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size(value.chunk_bytes)));
}

boost::optional<std::pair<StreamBody::writer::const_buffers_type, bool>> StreamBody::writer::get(
    boost::beast::error_code& ec) {
    ec = {};
    switch (state) {
    case 0:
        state = 5;
        return piece(value.data, false);
    case 1:
        state = 2;
        return piece(value.prefix, true);
    case 2:
    case 3:
        // Without an offload hook, states 2 and 3 leave the switch and run the inline open and
        // read below.
        if (value.offload) return get_offloaded(ec);
        break;
    case 4:
        state = 5;
        if (value.suffix.empty()) return boost::none;
        return piece(value.suffix, false);
    default:
        return boost::none;
    }

    if (state == 2) {
        if (source_file_changed(value.path, value.size, value.mtime)) {
            BOOST_LOG_TRIVIAL(error) << "http writer: source file changed before read, path=" << value.path;
            return abort(ec);
        }
        open_for_reading(file, value.path, ec);
        if (ec) {
            BOOST_LOG_TRIVIAL(error) << "http writer: open " << value.path << " failed";
            return boost::none;
        }
        remaining = value.size;
        chunk_buf.assign(chunk_size(value.chunk_bytes), '\0');
        // An empty file goes straight to the suffix, and the recursive call then returns the
        // suffix or ends the body.
        state = remaining != 0 ? 3 : 4;
        return get(ec);
    }
    const std::size_t got = read_chunk(file, chunk_buf.data(), next_want(), ec);
    if (ec) return boost::none;
    // Fewer bytes on disk than the recorded size ends the body with an abort rather than a short
    // response.
    if (got == 0) {
        BOOST_LOG_TRIVIAL(error) << "http writer: unexpected file EOF";
        return abort(ec);
    }
    // Checked after every chunk, so a file rewritten mid-send is caught at the next chunk.
    if (source_file_changed(value.path, value.size, value.mtime)) {
        BOOST_LOG_TRIVIAL(error) << "http writer: source file changed during read, path=" << value.path;
        return abort(ec);
    }
    remaining -= got;
    if (remaining == 0) state = 4;
    // A chunk is always marked as having more to follow; state 4 returns the suffix or none to end
    // the body.
    return std::make_pair(boost::asio::const_buffer(chunk_buf.data(), got), true);
}

boost::optional<std::pair<StreamBody::writer::const_buffers_type, bool>> StreamBody::writer::get_offloaded(
    boost::beast::error_code& ec) {
    // The feed is created on the first call in state 2; later calls poll it for the step it is
    // running.
    if (!value.feed) {
        value.feed = std::make_shared<FileFeed>(value.offload, value.path, value.size, value.mtime,
                                                chunk_size(value.chunk_bytes));
        value.feed->start_open();
    }
    auto result = value.feed->take_result();
    if (!result) {
        // need_buffer signals that no bytes are ready yet; value_type::when_ready runs a callback
        // once the pending step ends.
        ec = boost::beast::http::error::need_buffer;
        return boost::none;
    }
    using Outcome = FileFeed::Outcome;
    switch (result->outcome) {
    case Outcome::changed_before_read:
        BOOST_LOG_TRIVIAL(error) << "http writer: source file changed before read, path=" << value.path;
        return abort(ec);
    case Outcome::open_failed:
        BOOST_LOG_TRIVIAL(error) << "http writer: open " << value.path << " failed";
        ec = result->ec;
        return boost::none;
    case Outcome::opened:
        remaining = value.size;
        if (remaining == 0) {
            state = 4;
            return get(ec);
        }
        state = 3;
        // The first read starts right after the open, and the writer waits again for its result.
        value.feed->start_read(next_buffer, next_want());
        ec = boost::beast::http::error::need_buffer;
        return boost::none;
    case Outcome::read_failed:
        ec = result->ec;
        return boost::none;
    case Outcome::ended_early:
        BOOST_LOG_TRIVIAL(error) << "http writer: unexpected file EOF";
        return abort(ec);
    case Outcome::changed_during_read:
        BOOST_LOG_TRIVIAL(error) << "http writer: source file changed during read, path=" << value.path;
        return abort(ec);
    case Outcome::chunk:
        break;
    }
    remaining -= result->bytes;
    const int sent = result->buffer;
    if (remaining == 0) {
        state = 4;
    } else {
        // Read ahead into the other buffer while this one goes out.
        next_buffer = 1 - sent;
        value.feed->start_read(next_buffer, next_want());
    }
    // Buffer `sent` is refilled only by the read that the next get starts, which happens after
    // this chunk has been handed out. For example, buffer 0 goes out while buffer 1 fills.
    return std::make_pair(boost::asio::const_buffer(value.feed->data(sent), result->bytes), true);
}

}  // namespace BrenvikDaemon

#include "net/stream_body.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/log/trivial.hpp>

namespace BrenvikDaemon {

namespace {
constexpr std::uint64_t kDefaultChunk = 65536;
}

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

void StreamBody::writer::init(boost::beast::error_code& ec) {
    ec = {};
    if (value.path.empty()) state = value.data.empty() ? 5 : 0;
    else state = value.prefix.empty() ? 2 : 1;
}

namespace {
boost::optional<std::pair<boost::asio::const_buffer, bool>> piece(const std::string& bytes, bool more) {
    return std::make_pair(boost::asio::const_buffer(bytes.data(), bytes.size()), more);
}
}  // namespace

boost::optional<std::pair<StreamBody::writer::const_buffers_type, bool>> StreamBody::writer::abort(
    boost::beast::error_code& ec) {
    value.source_changed = true;
    ec = boost::asio::error::operation_aborted;
    return boost::none;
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
    case 2: {
        if (source_file_changed(value.path, value.size, value.mtime)) {
            BOOST_LOG_TRIVIAL(error) << "http writer: source file changed before read, path=" << value.path;
            return abort(ec);
        }
        file.open(value.path.c_str(), boost::beast::file_mode::scan, ec);
        if (ec) {
            BOOST_LOG_TRIVIAL(error) << "http writer: open " << value.path << " failed";
            return boost::none;
        }
        remaining = value.size;
        chunk_buf.assign(value.chunk_bytes == 0 ? kDefaultChunk : value.chunk_bytes, '\0');
        state = remaining != 0 ? 3 : 4;
        return get(ec);
    }
    case 3: {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_buf.size()));
        std::size_t got = 0;
        // file_posix::read repeats a read interrupted by a signal itself.
        while (got < want) {
            const std::size_t n = file.read(chunk_buf.data() + got, want - got, ec);
            if (ec) return boost::none;
            if (n == 0) break;
            got += n;
        }
        if (got == 0) {
            BOOST_LOG_TRIVIAL(error) << "http writer: unexpected file EOF";
            return abort(ec);
        }
        if (source_file_changed(value.path, value.size, value.mtime)) {
            BOOST_LOG_TRIVIAL(error) << "http writer: source file changed during read, path=" << value.path;
            return abort(ec);
        }
        remaining -= got;
        if (remaining == 0) state = 4;
        return std::make_pair(boost::asio::const_buffer(chunk_buf.data(), got), true);
    }
    case 4:
        state = 5;
        if (value.suffix.empty()) return boost::none;
        return piece(value.suffix, false);
    default:
        return boost::none;
    }
}

}  // namespace BrenvikDaemon

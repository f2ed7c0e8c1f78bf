#pragma once

// The body type of every request the HTTP session writes: an in-memory body,
// or a file sent between a prefix and a suffix, read chunk by chunk. The file
// is checked against the size and modification time the caller expected
// before it is opened and after every read, so a file changed on disk during
// an upload stops the upload instead of sending a mixture of old and new.

#include <cstdint>
#include <filesystem>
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

        std::uint64_t payload_size() const {
            return path.empty() ? data.size() : prefix.size() + size + suffix.size();
        }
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

        value_type& value;
        boost::beast::file_posix file;
        std::uint64_t remaining = 0;
        int state = 5;
        std::vector<char> chunk_buf;
    };
};

}  // namespace BrenvikDaemon

#pragma once

// Counts the bytes and syncs the daemon hands to the file system through its
// table of file calls (every crash-safe and spill-file write goes through
// it), while a counter lives; the real calls are back once it is gone.

#include <cstdint>

#include "platform/file_ops.hpp"

namespace brenvik_test {

class FileWriteCounter {
public:
    FileWriteCounter() {
        reset();
        auto& ops = BrenvikDaemon::platform::file_ops();
        ops.write = [](int fd, const void* data, size_t size) {
            const ssize_t n = BrenvikDaemon::platform::real_file_ops().write(fd, data, size);
            if (n > 0) counts().bytes += static_cast<std::uint64_t>(n);
            return n;
        };
        ops.full_sync = [](int fd) {
            ++counts().syncs;
            return BrenvikDaemon::platform::real_file_ops().full_sync(fd);
        };
        ops.fsync = [](int fd) {
            ++counts().syncs;
            return BrenvikDaemon::platform::real_file_ops().fsync(fd);
        };
    }
    ~FileWriteCounter() { BrenvikDaemon::platform::file_ops() = BrenvikDaemon::platform::real_file_ops(); }
    FileWriteCounter(const FileWriteCounter&) = delete;
    FileWriteCounter& operator=(const FileWriteCounter&) = delete;

    void reset() { counts() = {}; }
    std::uint64_t written_bytes() const { return counts().bytes; }
    std::uint64_t syncs() const { return counts().syncs; }

private:
    // The table holds plain function pointers: the counts live where they
    // can reach them.
    struct Counts {
        std::uint64_t bytes = 0;
        std::uint64_t syncs = 0;
    };
    static Counts& counts() {
        static Counts c;
        return c;
    }
};

}  // namespace brenvik_test

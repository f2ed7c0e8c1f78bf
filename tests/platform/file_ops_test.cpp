/*
 * Checks open_regular_file against a regular file, a symlink followed and refused, a FIFO without
 * a writer, a folder, a device and a missing path. Each case either opens and reads the file, or
 * returns -1 with the case's errno.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using BrenvikDaemon::platform::open_regular_file;

TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverBlocks) {
    brenvik_test::TempDir dir;
    const auto file = dir / "model.gcode";
    ASSERT_TRUE(brenvik_test::write_text(file, "G28\n"));
    const auto fifo = dir / "fifo";
    // No process opens the FIFO for writing, so a plain read-only open would block; the call must
    // return EINVAL without hanging.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir / "link";
    std::filesystem::create_symlink(file, link);

    const struct {
        const char* name;
        std::filesystem::path path;
        bool follow_links;
        int error;  // 0: opened
    } kCases[] = {
        {"regular file", file, false, 0},
        {"link followed", link, true, 0},
        {"link refused", link, false, ELOOP},
        {"FIFO without a writer", fifo, true, EINVAL},
        {"folder", dir.path(), true, EINVAL},
        {"device", "/dev/null", true, EINVAL},
        {"missing", dir / "missing", true, ENOENT},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // errno is cleared so a value left over from an earlier case cannot pass the check.
        errno = 0;
        const int fd = open_regular_file(c.path.c_str(), O_RDONLY, 0, c.follow_links);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            // The descriptor that is returned is blocking and close-on-exec, whatever flags were
            // used to open it.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char buffer[8] = {};
            // The file holds "G28\n", which is 4 bytes.
            EXPECT_EQ(::read(fd, buffer, sizeof buffer), 4);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
        }
    }
}

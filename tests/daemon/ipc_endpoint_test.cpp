/*
 * Tests how the IPC server claims its Unix socket path and treats incoming connections, using the
 * IpcServerFixture's server and helpers that build raw sockets, frames and child processes. The
 * cases cover a second server on a live path, replacement of a stale socket, refusal to touch
 * other files, paths that cannot be listened on, a listener or client running under another uid,
 * and recovery when accept runs out of descriptors. Cases that switch uid fork a child that calls
 * become_other_user and reports through its exit status, read by wait_child; they skip when not
 * run as root.
 */
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc_server_fixture.hpp"

// clang marks AddressSanitizer builds only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENVIK_CLANG_ASAN 1
#endif
#endif

namespace brenvik_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The uid the forked children switch to and the owner given to the foreign socket; the error texts
// below expect it as uid 65534.
constexpr uid_t kOtherUid = 65534;

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating NUL as well, so path must be shorter than sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A socket file whose listener is gone, as a crashed daemon leaves it.
void make_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const auto addr = unix_address(path);
    // bind creates the socket file; closing without listen leaves the file with nothing accepting
    // on it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
}

// A 4-byte little-endian length, then the body.
std::string frame_of(const std::string& body) {
    // For a 5-byte body the header is 05 00 00 00, followed by the body.
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)} +
           body;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symlink gives its own inode; 0 means the path is missing.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int wait_child(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A normal exit gives its status and death by a signal gives 100 plus the signal number, for
    // example 109 for SIGKILL; -1 means waitpid failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The child only makes system calls: other threads of ours may hold locks
// that a forked copy would never see released.
void become_other_user() {
    // setgid comes first because once the uid is dropped the process may no longer change its
    // group; failure exits with 10.
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
}

using IpcEndpointTest = IpcServerFixture;

TEST_F(IpcEndpointTest, SecondServerOnALivePathIsBusyAndLeavesTheFile) {
    start();
    // The unchanged inode shows the second server neither deleted nor rebound the first server's
    // socket file.
    const ino_t inode = inode_of(path);
    {
        auto second = make_server(fast_timings());
        std::string error;
        EXPECT_FALSE(second->start(error));
        EXPECT_EQ(error, "socket '" + path + "' is already served by another daemon");
        EXPECT_TRUE(second->endpoint_busy());
    }
    EXPECT_EQ(inode_of(path), inode);
    auto c = client();
    EXPECT_TRUE(c->call("ping"));
}

TEST_F(IpcEndpointTest, StaleSocketIsReplacedWithAnOwnerOnlySocket) {
    make_stale_socket(path);
    // The stale file's 0755 mode must not carry over: the server makes a new socket instead of
    // reusing it.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    start();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(server->endpoint_busy());
    auto c = client();
    EXPECT_TRUE(c->call("ping"));
    EXPECT_EQ(logs.count("ipc server listening on " + path), 1u);
}

TEST_F(IpcEndpointTest, FilesThatAreNotOurSocketAreLeftAlone) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool needs_root;
    } kCases[] = {{"regular file", false}, {"symlink", false}, {"directory", false}, {"foreign socket", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        // Each case gets its own path, x-0 to x-3, from its index in kCases.
        const std::string at = (dir / (std::string("x-") + std::to_string(&c - kCases))).string();
        const std::string name = c.name;
        if (name == "regular file") {
            ASSERT_TRUE(write_text(at, "keep me"));
        } else if (name == "symlink") {
            ASSERT_TRUE(write_text(dir / "target", "keep me too"));
            fs::create_symlink(dir / "target", at);
        } else if (name == "directory") {
            fs::create_directory(at);
        } else {
            make_stale_socket(at);
            // lchown changes the socket file itself, and only root may give a file to another uid,
            // hence needs_root.
            ASSERT_EQ(::lchown(at.c_str(), kOtherUid, kOtherUid), 0);
        }
        const ino_t inode = inode_of(at);
        {
            BrenvikDaemon::IPCServer s(io, dispatcher, *track, at, "9.8.7", {}, fast_timings());
            std::string error;
            EXPECT_FALSE(s.start(error));
            EXPECT_EQ(error, "'" + at + "' exists and is not a socket owned by this user, refusing to replace it");
            EXPECT_FALSE(s.endpoint_busy());
        }
        EXPECT_EQ(inode_of(at), inode);
    }
    // The symlink was not followed: its target keeps its text.
    EXPECT_EQ(read_file(dir / "target"), "keep me too");
}

TEST_F(IpcEndpointTest, PathsThatCannotBeListenedOn) {
    // A 120-character name alone is longer than sun_path, so listen fails with ENAMETOOLONG.
    const std::string too_long = (dir / std::string(120, 'a')).string();
    const std::string no_folder = (dir / "missing" / "d.sock").string();
    const struct {
        std::string path;
        std::string error;
    } kCases[] = {{too_long, "listen on '" + too_long + "' failed: File name too long"},
                  {no_folder, "listen on '" + no_folder + "' failed: No such file or directory"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        BrenvikDaemon::IPCServer s(io, dispatcher, *track, c.path, "9.8.7", {}, fast_timings());
        std::string error;
        EXPECT_FALSE(s.start(error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(s.endpoint_busy());
    }
}

TEST_F(IpcEndpointTest, ListenerOfAnotherUserIsNotTakenForOurDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The temporary folder becomes traversable by others and shared becomes writable by all, so
    // the child under the other uid can create its socket there.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    const std::string at = (shared / "daemon.sock").string();
    const auto addr = unix_address(at);

    // ready tells the parent the child is listening. release keeps the child alive until the
    // parent closes its write end, which makes the child's read return end of file.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        become_other_user();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Exit codes 11 to 13 name the step that failed, for wait_child to report.
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        if (::listen(fd, 4) != 0) ::_exit(12);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(13);
        [[maybe_unused]] const auto n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    {
        BrenvikDaemon::IPCServer s(io, dispatcher, *track, at, "9.8.7", {}, fast_timings());
        std::string error;
        EXPECT_FALSE(s.start(error));
        EXPECT_EQ(error, "socket '" + at + "' is served by a process of another user (uid 65534), refusing to start");
        EXPECT_FALSE(s.endpoint_busy());
    }
    // The refused server left the other user's socket file in place.
    EXPECT_TRUE(fs::exists(at));
    ::close(release[1]);
    ::close(ready[0]);
    EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(IpcEndpointTest, ConnectionOfAnotherUserIsClosedWithoutASession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    start();
    // As if the mode change had failed: only the peer check stands between.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    // others_exec lets the other uid reach the socket without listing the folder, and mode 0666
    // lets it connect.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const auto addr = unix_address(path);
    const std::string frame =
        frame_of(R"({"action":"hello","payload":{"protocol_version":1},"request_id":"r","type":"request"})");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        become_other_user();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        // The hello may or may not be written before the daemon hangs up.
        [[maybe_unused]] const auto w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        // End of file or a reset shows the daemon closed the connection; exit 2 means nothing came
        // within five seconds, and exit 1 means data arrived.
        if (::poll(&p, 1, 5000) != 1) ::_exit(2);
        char buf[64];
        const auto n = ::read(fd, buf, sizeof buf);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    EXPECT_EQ(wait_child(pid), 0);
    // No session and no accepted log line: the connection was closed before any session existed.
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(logs.count_containing("accepted"), 0u);

    // Ids go on without a gap.
    auto c = client(false);
    const auto hello = c->hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["payload"]["client_id"], 1);
}

TEST_F(IpcEndpointTest, AcceptRecoversAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(BRENVIK_CLANG_ASAN)
    // The sanitizers probe memory through a pipe; without free descriptors
    // they report errors that are not there.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    auto t = fast_timings();
    t.accept_retry_pause = 5ms;
    start(std::move(t));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor below the lowest free one is left: every accept fails.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    // If descriptors 0 to 9 are open, lowest_free is 10, and a limit of 10 leaves no number a new
    // descriptor could take, so the server's accept fails with EMFILE.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto addr = unix_address(path);
    // connect needs no new descriptor in this process, so it completes into the listen backlog
    // while the server's accept keeps failing.
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // For 50 ms no session may appear; the result is kept and checked only after the limit is
    // restored.
    const bool refused_meanwhile = !eventually([&] { return sessions() == 1; }, 50ms);
    // Restoring the limit before any assertion that could end the test early keeps a failure from
    // leaving the process at the tight limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0) << std::strerror(errno);
    EXPECT_TRUE(refused_meanwhile);

    // With descriptors free again, a later accept retry, paused 5 ms apart, produces the session.
    EXPECT_TRUE(eventually([&] { return sessions() == 1; }));
    const std::string frame = frame_of(R"({"action":"ping","request_id":"r","type":"request"})");
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    char header[4];
    ASSERT_EQ(::recv(fd, header, 4, MSG_WAITALL), 4);
    // Only the header's low byte is used as the length, which holds while the reply stays under
    // 256 bytes.
    std::string reply(static_cast<unsigned char>(header[0]), '\0');
    ASSERT_EQ(::recv(fd, reply.data(), reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
    // A ping before hello shows the recovered connection got an ordinary session, which still
    // insists on the handshake.
    EXPECT_EQ(nlohmann::json::parse(reply)["error_message"], "first request must be 'hello'");
    ::close(fd);
}

}  // namespace
}  // namespace brenvik_test

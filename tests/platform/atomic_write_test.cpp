/*
 * Tests atomic_write by replacing the process-wide file_ops() table with wrappers around the real
 * calls. Each open, write, sync, close, rename and unlink is logged in the shared script, and the
 * script can make a chosen call fail, shorten or interrupt writes, or kill the process. SetUp
 * resets the script and installs the wrappers, and TearDown puts the real table back. The helpers
 * read results back from the log and the folder: last_temp returns the temporary name, temp_number
 * returns its counter, and names lists the folder. The tests then check content, mode, error text,
 * leftover files and closed descriptors.
 */
#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using BrenvikDaemon::atomic_write;
using BrenvikDaemon::platform::file_ops;
using BrenvikDaemon::platform::FileOps;
using BrenvikDaemon::platform::real_file_ops;
using brenvik_test::read_file;
using brenvik_test::TempDir;
using brenvik_test::write_text;

// The enumerator value indexes Script::counts, so counts needs one slot per enumerator, which is
// seven here.
enum class Op { Open, Write, FullSync, Fsync, Close, Rename, Unlink };

// A scripted table of system calls: each call is recorded, and the chosen
// call of one kind fails with a chosen errno (or, for write, returns 0).
// Plain statics, because the table holds plain function pointers.
struct Script {
    Op fail_op = Op::Open;
    int fail_on = 0;  // 1-based number of the call of fail_op that fails; 0 none
    int fail_errno = 0;
    int kill_at = 0;  // 1-based number of any call before which the process is killed; 0 none
    std::size_t write_limit = 0;  // at most this many bytes per write; 0 no limit
    // When set, every odd-numbered write call (1st, 3rd, …) fails with EINTR before writing
    // anything, so the code under test must retry.
    bool interrupt_writes = false;
    int fsync_errno = 0;  // the first plain fsync fails with this; 0 none
    std::vector<std::pair<Op, std::string>> calls;  // every call, with its path or fd
    // Per-kind call counts indexed by Op. should_fail increments a count before comparing, so the
    // first call of a kind sees 1.
    int counts[7] = {};
};
// One script is shared by every wrapper, because the table holds capture-less lambdas. SetUp
// resets it for each test, and EachFailingCall resets it for each case.
Script script;
// Taken once at static initialisation, so the wrappers can still reach the real calls while
// file_ops() holds the scripted table.
const FileOps real = real_file_ops();

// True when this call is the one to fail; sets errno for it.
bool should_fail(Op op, const std::string& what) {
    // The call is logged before the kill check, so kill_at counts calls of every kind together.
    // For example, kill_at 3 raises SIGKILL on entry to the third call, before that call runs.
    script.calls.emplace_back(op, what);
    if (script.kill_at != 0 && static_cast<int>(script.calls.size()) == script.kill_at) raise(SIGKILL);
    // The per-kind count is what fail_on compares against. So fail_on 2 with Op::FullSync means
    // the second full sync, whatever calls lie between.
    const int n = ++script.counts[static_cast<int>(op)];
    if (op == script.fail_op && n == script.fail_on) {
        errno = script.fail_errno;
        return true;
    }
    return false;
}

FileOps scripted_ops() {
    return FileOps{
        [](const char* path, int flags, mode_t mode) {
            return should_fail(Op::Open, path) ? -1 : real.open(path, flags, mode);
        },
        [](int fd, const void* data, size_t size) -> ssize_t {
            // A failing write with fail_errno 0 returns 0 instead of -1, which models a write that
            // makes no progress.
            if (should_fail(Op::Write, std::to_string(fd))) return script.fail_errno == 0 ? 0 : -1;
            // should_fail has already incremented the count. An odd count therefore means the 1st,
            // 3rd, 5th … write, and each of these returns EINTR.
            if (script.interrupt_writes && script.counts[static_cast<int>(Op::Write)] % 2 == 1) {
                errno = EINTR;
                return -1;
            }
            // Capping size forces short writes, so atomic_write must loop over the bytes that
            // remain.
            if (script.write_limit != 0 && size > script.write_limit) size = script.write_limit;
            return real.write(fd, data, size);
        },
        [](int fd) { return should_fail(Op::FullSync, std::to_string(fd)) ? -1 : real.full_sync(fd); },
        [](int fd) {
            if (should_fail(Op::Fsync, std::to_string(fd))) return -1;
            // This models the fallback path: only the first plain fsync gets fsync_errno, and
            // later fsyncs go through to the real call.
            if (script.fsync_errno != 0 && script.counts[static_cast<int>(Op::Fsync)] == 1) {
                errno = script.fsync_errno;
                return -1;
            }
            return real.fsync(fd);
        },
        [](int fd) {
            if (should_fail(Op::Close, std::to_string(fd))) {
                real.close(fd);  // the descriptor is gone either way
                return -1;
            }
            return real.close(fd);
        },
        [](const char* from, const char* to) { return should_fail(Op::Rename, from) ? -1 : real.rename(from, to); },
        [](const char* path) { return should_fail(Op::Unlink, path) ? -1 : real.unlink(path); },
    };
}

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting the script clears the log and counts left by earlier tests, because the script
        // is a static.
        script = Script{};
        file_ops() = scripted_ops();
    }
    // Puts the real calls back so that later tests in this process do not run through the script.
    void TearDown() override { file_ops() = real; }

    // The temporary file name of the last create, as the call formed it.
    std::string last_temp() const {
        // Searches from the end, so a later open such as the parent folder's is skipped. Only
        // paths containing ".tmp." count as temp files.
        for (auto it = script.calls.rbegin(); it != script.calls.rend(); ++it) {
            if (it->first == Op::Open && it->second.find(".tmp.") != std::string::npos) return it->second;
        }
        return {};
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        // Sorting makes comparisons independent of the order in which the directory lists its
        // entries.
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::uint64_t temp_number(const std::string& temp) {
        // Reads the digits after the last dot. For example, "/x/index.json.tmp.42" gives 42.
        // stoull throws if no digits follow, for instance on the empty result of last_temp.
        return std::stoull(temp.substr(temp.rfind('.') + 1));
    }

    TempDir dir;
};

TEST_F(AtomicWrite, CreatesAndReplacesOwnerOnly) {
    const fs::path target = dir / "index.json";
    // With umask 022 a plain create would give 0644, so the 0600 checked below must come from the
    // write itself.
    const mode_t old_mask = ::umask(022);
    std::string error = "kept";
    EXPECT_TRUE(atomic_write(target, "first", error));
    // A successful call leaves the error string as it was.
    EXPECT_EQ(error, "kept");
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(last_temp().rfind(target.string() + ".tmp.", 0), 0u);

    // Making the old target 0777 shows that the replacement does not copy the old file's mode.
    fs::permissions(target, fs::perms::all);
    EXPECT_TRUE(atomic_write(target, "", error));
    EXPECT_EQ(read_file(target), "");
    EXPECT_TRUE(fs::exists(target));
    ::umask(old_mask);

    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"index.json"});
    // The count covers both calls. Only the first, with "first", called write; the empty second
    // one called it zero times.
    EXPECT_EQ(script.counts[static_cast<int>(Op::Write)], 1);  // empty content: no write call
}

// A rejected target must fail before taking a temp number: the next valid write uses exactly one
// more than the last. The cases are an empty path, a trailing slash, ".", ".." and a path ending
// in "..". Each error ends with the path as given.
TEST_F(AtomicWrite, InvalidTargetsLeaveCounterAlone) {
    std::string error;
    ASSERT_TRUE(atomic_write(dir / "a", "x", error));
    const auto before = temp_number(last_temp());
    const struct {
        fs::path target;
        std::string text;
    } kCases[] = {{"", "invalid target path: "},
                  {dir.path() / "sub/", "invalid target path: " + (dir.path() / "sub/").string()},
                  {".", "invalid target path: ."},
                  {"..", "invalid target path: .."},
                  {dir.path() / "..", "invalid target path: " + (dir.path() / "..").string()}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.target);
        EXPECT_FALSE(atomic_write(c.target, "x", error));
        EXPECT_EQ(error, c.text);
    }
    ASSERT_TRUE(atomic_write(dir / "b", "x", error));
    EXPECT_EQ(temp_number(last_temp()), before + 1);
}

TEST_F(AtomicWrite, TargetWithoutFolderSyncsCurrentFolder) {
    const fs::path old_cwd = fs::current_path();
    // The working folder is process-wide, so it is restored before any assertion can return early.
    fs::current_path(dir.path());
    std::string error;
    const bool ok = atomic_write("plain.json", "{}", error);
    fs::current_path(old_cwd);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(read_file(dir / "plain.json"), "{}");
    EXPECT_EQ(last_temp().rfind("plain.json.tmp.", 0), 0u);
    // The parent-folder step opens "." for a target without a folder part, and that open is the
    // third call from the end.
    EXPECT_EQ(script.calls[script.calls.size() - 3], std::make_pair(Op::Open, std::string(".")));
}

TEST_F(AtomicWrite, LeftoverTempFileIsSkippedNotTouched) {
    const fs::path target = dir / "lan_devices.json";
    std::string error;
    ASSERT_TRUE(atomic_write(target, "1", error));
    // A crashed process left the name this call would take next.
    const std::string leftover = target.string() + ".tmp." + std::to_string(temp_number(last_temp()) + 1);
    ASSERT_TRUE(write_text(leftover, "stale"));
    EXPECT_TRUE(atomic_write(target, "2", error)) << error;
    EXPECT_EQ(read_file(target), "2");
    EXPECT_EQ(read_file(leftover), "stale");
    // The leftover's name was skipped, and it still holds "stale".
    EXPECT_EQ(temp_number(last_temp()), temp_number(leftover) + 1);
}

TEST_F(AtomicWrite, MissingFolder) {
    std::string error;
    EXPECT_FALSE(atomic_write(dir / "none" / "index.json", "x", error));
    // The error text includes the temp path that was formed, plus the strerror text for ENOENT.
    EXPECT_EQ(error, "cannot create temp file (" + last_temp() + "): No such file or directory");
}

TEST_F(AtomicWrite, PartialAndInterruptedWritesAreContinued) {
    script.write_limit = 7;
    script.interrupt_writes = true;
    std::string content;
    // The content is 290 bytes (10 two-byte and 90 three-byte items). With a 7-byte cap that takes
    // 42 writes, each one preceded by an interrupted call.
    for (int i = 0; i < 100; ++i) content += std::to_string(i) + ",";
    std::string error;
    ASSERT_TRUE(atomic_write(dir / "f", content, error)) << error;
    EXPECT_EQ(read_file(dir / "f"), content);
}

// Each system call fails in turn: the text names the step, and the target is
// wholly old before the rename and wholly new after it.
TEST_F(AtomicWrite, EachFailingCall) {
    // In the cases, nth 2 of Open, FullSync or Close is the parent folder's call after the rename,
    // so those cases expect new content together with an error. A full sync failing with ENOTSUP,
    // ENOTTY or EINVAL moves on to a plain fsync, whose outcome is set by fallback_err. EIO and
    // EINTR fail at once.
    const struct {
        Op op;
        int nth;
        int err;
        std::string text;  // "{tmp}" / "{target}" / "{dir}" are filled in
        bool replaced;
        // Only cases where the failure is absorbed set ok; all others expect false and the filled
        // text.
        bool ok = false;
        int fallback_err = 0;  // errno of the first fsync, when the full sync falls back
    } kCases[] = {
        {Op::Open, 1, EACCES, "cannot create temp file ({tmp}): Permission denied", false},
        {Op::Write, 1, EIO, "write temp file failed ({tmp}): Input/output error", false},
        {Op::Write, 1, 0, "write temp file made no progress: {tmp}", false},
        {Op::FullSync, 1, EIO, "fsync temp file failed ({tmp}): Input/output error", false},
        {Op::FullSync, 1, EINTR, "fsync temp file failed ({tmp}): Interrupted system call", false},
        {Op::FullSync, 1, ENOTSUP, "fsync temp file failed ({tmp}): Input/output error", false, false, EIO},
        {Op::FullSync, 1, ENOTTY, "", true, true},
        {Op::FullSync, 1, EINVAL, "", true, true, EINTR},
        {Op::Close, 1, EIO, "close temp file failed ({tmp}): Input/output error", false},
        {Op::Close, 1, EINTR, "", true, true},
        {Op::Rename, 1, EXDEV, "atomic rename failed ({target}): Invalid cross-device link", false},
        {Op::Open, 2, EMFILE, "open parent dir failed ({dir}): Too many open files", true},
        {Op::FullSync, 2, EIO, "fsync parent dir failed ({dir}): Input/output error", true},
        {Op::FullSync, 2, ENOTSUP, "fsync parent dir failed ({dir}): Input/output error", true, false, EIO},
        {Op::Close, 2, EIO, "close parent dir failed ({dir}): Input/output error", true},
    };
    const fs::path target = dir / "index.json";
    int round = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "case " << round);
        const std::string old_content = "old " + std::to_string(round);
        const std::string new_content = "new content " + std::to_string(round++);
        // Content differs per round, so a stale file from an earlier round would show.
        ASSERT_TRUE(write_text(target, old_content));

        // Resets the log and counts for this case; the scripted table stays installed.
        script = Script{};
        script.fail_op = c.op;
        script.fail_on = c.nth;
        script.fail_errno = c.err;
        std::string error = "untouched";
        script.fsync_errno = c.fallback_err;

        const bool ok = atomic_write(target, new_content, error);
        file_ops() = scripted_ops();
        EXPECT_EQ(ok, c.ok);
        std::string text = c.text;
        auto fill = [&](const std::string& key, const std::string& value) {
            // Replaces only the first occurrence of the key, and each text has at most one.
            if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
        };
        fill("{tmp}", last_temp());
        fill("{target}", target.string());
        fill("{dir}", dir.path().string());
        // On success the error must keep its sentinel; on failure it must match exactly.
        EXPECT_EQ(error, c.ok ? "untouched" : text);
        EXPECT_EQ(read_file(target), c.replaced ? new_content : old_content);
        EXPECT_EQ(names(), std::vector<std::string>{"index.json"});  // no temporary file left
        // Every descriptor opened was closed again, the folder's included.
        const int opened = script.counts[static_cast<int>(Op::Open)] - (c.op == Op::Open ? 1 : 0);
        EXPECT_EQ(script.counts[static_cast<int>(Op::Close)], opened);
    }
}

// A process killed before any one of the system calls leaves the target
// whole, and a later save is not blocked by what it left behind.
TEST_F(AtomicWrite, KilledBetweenSteps) {
    const fs::path target = dir / "material_catalog.json";
    const std::string old_content(5000, 'o');
    const std::string new_content(9000, 'n');
    std::string error;
    ASSERT_TRUE(write_text(target, old_content));
    // One clean write measures how many calls a full save makes.
    ASSERT_TRUE(atomic_write(target, old_content, error));
    const int calls_per_write = static_cast<int>(script.calls.size());
    ASSERT_GE(calls_per_write, 7);

    // The last round uses calls_per_write + 1, which is never reached, so there the child finishes
    // and the target must hold the new content.
    for (int kill_at = 1; kill_at <= calls_per_write + 1; ++kill_at) {
        SCOPED_TRACE(kill_at);
        // Each round starts from the old content.
        ASSERT_TRUE(atomic_write(target, old_content, error)) << error;
        script = Script{};
        script.kill_at = kill_at;
        // The child inherits the script with kill_at set. Its calls and counter changes stay in
        // its own memory.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string child_error;
            atomic_write(target, new_content, child_error);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string now = read_file(target);
        EXPECT_TRUE(now == old_content || now == new_content) << now.size();
        if (kill_at <= calls_per_write) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            EXPECT_EQ(now, new_content);
        }
        // The child used the same counter value this process takes next.
        script = Script{};
        // The parent takes the same temp number the killed child used, so the save must succeed
        // even when that name was left behind.
        EXPECT_TRUE(atomic_write(target, "after " + std::to_string(kill_at), error)) << error;
        EXPECT_EQ(read_file(target), "after " + std::to_string(kill_at));
    }
}

}  // namespace

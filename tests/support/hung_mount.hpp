#pragma once

// A file system that answers the way a hung network share does, for code
// that must not be held up by one: a FUSE mount served by a thread of this
// process, holding regular files of given bytes. A file may hold its opens
// or its reads unanswered, so that the caller blocks in the kernel, until
// the test lets them go. Mounting needs root and /dev/fuse; a test mounts
// only inside a mount namespace of its own
// (BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS), so that nothing is left mounted
// when it ends, however it ends.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik_test {

class HungMount {
public:
    enum class Hold { nothing, opens, reads };

    HungMount() = default;
    // Fails whatever it holds, unmounts and stops serving.
    ~HungMount();
    HungMount(const HungMount&) = delete;
    HungMount& operator=(const HungMount&) = delete;

    // Mounts at the empty folder `at`; false with the reason when this
    // system does not allow it.
    bool mount(const std::filesystem::path& at, std::string& error);
    // A file at the top of the mount, before or after mounting.
    void add_file(const std::string& name, std::string content, Hold hold = Hold::nothing);
    std::filesystem::path path(const std::string& name) const { return folder / name; }

    // Requests held unanswered now, of the file or (name empty) of all.
    std::size_t held(const std::string& name = {}) const;
    // Answers the file's held requests as a healthy file would, and holds
    // nothing of it any more.
    void let_go(const std::string& name);
    // Answers every held request with an I/O error; nothing is held from
    // now on.
    void fail_all();
    // Files opened and not yet closed.
    std::size_t open_files() const;

private:
    struct File {
        std::uint64_t node = 0;
        std::string content;
        Hold hold = Hold::nothing;
    };
    struct Held {
        std::uint64_t unique = 0;
        std::uint32_t opcode = 0;
        std::string name;
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };

    void serve();
    void handle(const char* request, std::size_t length);
    // Answers a held (or just read) open or read of `file`.
    void answer(const Held& request, const File& file);
    void reply(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0);
    const File* find_node(std::uint64_t node, std::string* name = nullptr) const;

    std::filesystem::path folder;
    int device = -1;
    int stop_event = -1;
    bool mounted = false;
    std::thread server;

    mutable std::mutex mutex;  // guards what follows
    std::map<std::string, File> files;
    std::uint64_t next_node = 2;  // 1 is the root folder
    std::vector<Held> holding;
    bool failing = false;
    std::size_t opened = 0;
};

}  // namespace brenvik_test

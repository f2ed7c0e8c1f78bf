/*
 * Serves a FUSE file system from a thread of this process. mount opens /dev/fuse, mounts with that
 * descriptor and starts serve, which waits on the device and a stop eventfd and passes each
 * request to handle under the mutex. Look-ups and attributes are answered at once. An open or read
 * of a file whose hold matches is kept in holding, so its caller blocks in the kernel until let_go
 * answers it through answer, or fail_all answers it with EIO. The destructor fails, unmounts,
 * wakes and joins the thread before closing descriptors.
 */
#include "support/hung_mount.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brenvik_test {

namespace {

// The root folder's node id; add_file numbers files from next_node, which starts at 2, so no file
// takes this id.
constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
// Room for the largest request the kernel sends us: a header and a name, or
// a write of max_write bytes (refused, but read whole).
constexpr std::uint32_t kMaxWrite = 65536;
// 65536 + 2 * 4096 = 73728 bytes, so a refused write of max_write bytes still fits in one read
// together with its headers.
constexpr std::size_t kBufferSize = kMaxWrite + 4096 * 2;

// A null content describes the root folder (directory, 0755, two links, size 0); otherwise a
// regular file of the content's length, e.g. 1000 bytes gives blocks (1000 + 511) / 512 = 2. The
// process's own uid and gid own everything.
fuse_attr attributes(std::uint64_t node, const std::string* content) {
    fuse_attr a{};
    a.ino = node;
    a.nlink = content ? 1 : 2;
    a.mode = content ? (S_IFREG | 0644) : (S_IFDIR | 0755);
    a.size = content ? content->size() : 0;
    a.blocks = (a.size + 511) / 512;
    a.blksize = 4096;
    a.uid = ::getuid();
    a.gid = ::getgid();
    a.atime = a.mtime = a.ctime = 1700000000;
    return a;
}

}  // namespace

// The order matters: fail_all releases blocked callers first, the detached unmount stops new
// requests, the eventfd write wakes serve's poll so join returns, and the descriptors close only
// after the thread can no longer use them.
HungMount::~HungMount() {
    if (!mounted) return;
    fail_all();
    ::umount2(folder.c_str(), MNT_DETACH);
    const std::uint64_t one = 1;
    (void)!::write(stop_event, &one, sizeof one);
    if (server.joinable()) server.join();
    // Files still open now fail instead of waiting on a server that is gone.
    ::close(device);
    ::close(stop_event);
}

// The device's descriptor number goes into the mount options, so the kernel routes this mount's
// requests to it. On any failure both descriptors are closed and mounted stays false, so the
// destructor does nothing.
bool HungMount::mount(const std::filesystem::path& at, std::string& error) {
    error.clear();
    folder = at;
    device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        error = "cannot open /dev/fuse: " + std::string(std::strerror(errno));
        return false;
    }
    stop_event = ::eventfd(0, EFD_CLOEXEC);
    const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    // When eventfd failed, the mount is not tried and errno still holds eventfd's reason.
    if (stop_event < 0 || ::mount("brenvik_hung", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error = "cannot mount a FUSE file system: " + std::string(std::strerror(errno));
        ::close(device);
        if (stop_event >= 0) ::close(stop_event);
        return false;
    }
    mounted = true;
    // The thread starts only after device and stop_event are valid, since serve polls both.
    server = std::thread([this] { serve(); });
    return true;
}

// Re-adding a name replaces its entry with a new node id; requests for the old id then find no
// file and get ENOENT.
void HungMount::add_file(const std::string& name, std::string content, Hold hold) {
    std::lock_guard lock(mutex);
    files[name] = File{next_node++, std::move(content), hold};
}

// An empty name matches every held request.
std::size_t HungMount::held(const std::string& name) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(holding.begin(), holding.end(), [&](const Held& h) { return name.empty() || h.name == name; }));
}

std::size_t HungMount::open_files() const {
    std::lock_guard lock(mutex);
    return opened;
}

// The hold is cleared first, so requests arriving later are answered at once; then each held
// request of this name is answered in arrival order with the current content. An unknown name
// leaves everything held.
void HungMount::let_go(const std::string& name) {
    std::lock_guard lock(mutex);
    const auto file = files.find(name);
    if (file == files.end()) return;
    file->second.hold = Hold::nothing;
    for (auto it = holding.begin(); it != holding.end();) {
        if (it->name != name) {
            ++it;
            continue;
        }
        answer(*it, file->second);
        it = holding.erase(it);
    }
}

// failing makes handle answer later opens and reads at once, even for files whose hold still
// matches.
void HungMount::fail_all() {
    std::lock_guard lock(mutex);
    failing = true;
    for (const Held& h : holding) reply(h.unique, -EIO);
    holding.clear();
}

// The stop event is checked before the device, so a wake-up ends the loop even with requests
// pending. Each read returns one whole request.
void HungMount::serve() {
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        pollfd fds[2] = {{device, POLLIN, 0}, {stop_event, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(device, buffer.data(), buffer.size());
        if (n < 0) {
            // ENOENT: a request the caller gave up on before we read it.
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
            return;  // ENODEV: unmounted
        }
        // Reads shorter than a request header are dropped.
        if (static_cast<std::size_t>(n) >= sizeof(fuse_in_header)) handle(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Linear search over files by node id; the name is written out only when asked for.
const HungMount::File* HungMount::find_node(std::uint64_t node, std::string* name) const {
    for (const auto& [file_name, file] : files) {
        if (file.node != node) continue;
        if (name) *name = file_name;
        return &file;
    }
    return nullptr;
}

// The lock is held for the whole dispatch, replies included, so holding, opened and failing change
// only together with the answers let_go and fail_all write.
void HungMount::handle(const char* request, std::size_t length) {
    fuse_in_header in;
    std::memcpy(&in, request, sizeof in);
    const char* body = request + sizeof in;
    const std::size_t body_size = length - sizeof in;
    std::lock_guard lock(mutex);
    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_in init{};
        // Copying at most the body's length leaves missing fields zero when the kernel sends a
        // shorter struct.
        std::memcpy(&init, body, std::min(body_size, sizeof init));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = kMaxWrite;
        out.time_gran = 1;
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_LOOKUP: {
        // strnlen keeps the name inside the body even without a terminating NUL. Only names
        // directly in the root folder are found.
        const std::string name(body, strnlen(body, body_size));
        const auto it = files.find(name);
        if (in.nodeid != kRoot || it == files.end()) return reply(in.unique, -ENOENT);
        // Nothing cached: every look-up and every stat comes here.
        fuse_entry_out out{};
        out.nodeid = it->second.node;
        out.attr = attributes(it->second.node, &it->second.content);
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
        fuse_attr_out out{};
        if (in.nodeid == kRoot) {
            out.attr = attributes(kRoot, nullptr);
        } else if (const File* file = find_node(in.nodeid)) {
            out.attr = attributes(file->node, &file->content);
        } else {
            return reply(in.unique, -ENOENT);
        }
        return reply(in.unique, 0, &out, sizeof out);
    }
    case FUSE_OPEN:
    case FUSE_READ: {
        Held request_seen;
        request_seen.unique = in.unique;
        request_seen.opcode = in.opcode;
        // find_node fills request_seen.name, which held and let_go match against later.
        const File* file = find_node(in.nodeid, &request_seen.name);
        if (!file) return reply(in.unique, -ENOENT);
        if (in.opcode == FUSE_READ) {
            fuse_read_in read{};
            std::memcpy(&read, body, std::min(body_size, sizeof read));
            request_seen.offset = read.offset;
            request_seen.size = read.size;
        }
        // A file holding opens answers its reads at once and vice versa; e.g. with Hold::reads an
        // open succeeds and the first read blocks.
        const Hold wanted = in.opcode == FUSE_OPEN ? Hold::opens : Hold::reads;
        if (!failing && file->hold == wanted) {
            holding.push_back(request_seen);
            return;
        }
        return answer(request_seen, *file);
    }
    case FUSE_RELEASE:
        // The count does not go below zero for a release whose open was not counted.
        if (opened > 0) --opened;
        return reply(in.unique, 0);
    case FUSE_FLUSH:
        return reply(in.unique, 0);
    // These get no reply; an interrupted held request stays in holding until let_go or fail_all
    // answers it.
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return;  // never answered
    default:
        return reply(in.unique, -ENOSYS);
    }
}

// An open counts in opened and uses the node id as its file handle.
void HungMount::answer(const Held& request, const File& file) {
    if (request.opcode == FUSE_OPEN) {
        ++opened;
        fuse_open_out out{};
        out.fh = file.node;
        // Every read comes here, none from the page cache.
        out.open_flags = FOPEN_DIRECT_IO;
        return reply(request.unique, 0, &out, sizeof out);
    }
    const std::uint64_t size = file.content.size();
    const std::uint64_t from = std::min(request.offset, size);
    // The range is clamped to the content: with 10 bytes, offset 8 and size 4096 give from 8,
    // count 2; offset 20 gives from 10, count 0, a reply of the header alone.
    const std::uint64_t count = std::min<std::uint64_t>(request.size, size - from);
    reply(request.unique, 0, file.content.data() + from, static_cast<std::size_t>(count));
}

// len covers header plus payload, error is a negated errno or 0, and one writev delivers both
// parts as a single reply; with no payload only the header is written.
void HungMount::reply(std::uint64_t unique, int error, const void* data, std::size_t size) {
    fuse_out_header out{};
    out.len = static_cast<std::uint32_t>(sizeof out + size);
    out.error = error;
    out.unique = unique;
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(data), size}};
    // A caller gone meanwhile makes the kernel refuse the answer: nothing to do.
    (void)!::writev(device, parts, size > 0 ? 2 : 1);
}

}  // namespace brenvik_test

/*
 * Writes certificate and key texts to files the MQTT library can read, in a folder of this
 * process's own that stays flock-locked while the process lives. Every global here is guarded by
 * g_pem_mutex. lease_pem counts holders per path in g_pem_files and PemLease::release removes a
 * private-key file when its count reaches zero. write_pem_to_temp_file writes without counting, so
 * its files go only with remove_own_pem_folder. At start-up, remove_stale_pem_folders deletes
 * sibling folders whose lock can be taken; at shut-down, remove_own_pem_folder deletes this
 * process's folder.
 */
#include "net/mqtt_pem.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include <boost/log/trivial.hpp>

#include "ipc/json_util.hpp"
#include "platform/atomic_write.hpp"

#ifndef BRENVIK_MQTT_BUILTIN_CA_INC
#define BRENVIK_MQTT_BUILTIN_CA_TEXT ""
#else
#include BRENVIK_MQTT_BUILTIN_CA_INC
#endif

namespace {

// Guards g_pem_tmp_dir_, g_own_lock, g_pem_files and the text behind builtin_ca().
std::mutex g_pem_mutex;
// The folder the daemon names; each process keeps its files in a folder of
// its own inside it, locked while the process lives, so that a daemon
// starting beside a running one never removes files the other still uses.
std::filesystem::path g_pem_tmp_dir_;
int g_own_lock = -1;  // flock held on the process's own folder
// Files that leases wrote: how many clients hold each, and whether it holds
// a private key.
struct PemFileUse {
    int holders = 0;
    bool private_key = false;
};
std::map<std::string, PemFileUse> g_pem_files;

constexpr std::string_view kOwnPrefix = "proc-";

std::string& builtin_ca() {
    // A function-local static so that set_builtin_ca_pem can replace it; callers read or write it
    // only under g_pem_mutex.
    static std::string text = BRENVIK_MQTT_BUILTIN_CA_TEXT;
    return text;
}

const std::string& own_folder_name() {
    // Computed once per process, e.g. pid 4213 gives "proc-4213-" plus eight hex digits, so a
    // reused pid still gets a different name.
    static const std::string name = [] {
        std::random_device random;
        char suffix[9] = {};
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        return std::string(kOwnPrefix) + std::to_string(::getpid()) + "-" + suffix;
    }();
    return name;
}

// Matches device and inode of the held descriptor against the path; false when the path is gone,
// replaced by a new folder, or a symlink, since lstat does not follow it.
bool same_folder(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void release_own_folder_locked() {
    if (g_own_lock >= 0) ::close(g_own_lock);
    g_own_lock = -1;
}

std::filesystem::path root_dir_locked() {
    // Chosen lazily, so set_pem_tmp_dir must come first to take effect; temp_directory_path may
    // throw.
    if (g_pem_tmp_dir_.empty()) g_pem_tmp_dir_ = std::filesystem::temp_directory_path() / "mqtt_client";
    return g_pem_tmp_dir_;
}

[[noreturn]] void throw_folder_error(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// The process's own folder, made and locked on first use, and again when a
// cleaning process removed it between its creation and the lock.
std::filesystem::path pem_dir_locked() {
    const auto root = root_dir_locked();
    const auto own = root / own_folder_name();
    // Fast path: the lock is held and the path still names the locked folder.
    if (g_own_lock >= 0 && same_folder(g_own_lock, own)) return own;
    release_own_folder_locked();
    std::filesystem::create_directories(root);
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    // create_directory does not fail on an existing folder. A cleaner that removed the folder
    // between create and open gives ENOENT; one that removed it before we got the lock fails
    // same_folder. Both retry, and three failures throw with EAGAIN.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::filesystem::create_directory(own);
        std::filesystem::permissions(own, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        const int fd = ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            throw_folder_error("cannot open the key-file folder", own, errno);
        }
        // Blocking: a cleaner holds the lock only while it removes.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (same_folder(fd, own)) {
            g_own_lock = fd;
            return own;
        }
        ::close(fd);
    }
    throw_folder_error("cannot keep the key-file folder", own, EAGAIN);
}

// Matches the "PRIVATE KEY-----" ending of headers such as "BEGIN PRIVATE KEY" and "BEGIN RSA
// PRIVATE KEY".
bool holds_private_key(std::string_view pem) { return pem.find("PRIVATE KEY-----") != std::string_view::npos; }

// Refuses empty or short texts and any without "-----BEGIN".
bool looks_like_pem(std::string_view text) { return text.size() >= 10 && is_pem_data(text); }

// The file's path, or empty when it could not be written.
std::string write_pem_locked(std::string_view pem) {
    // The 16-byte digest becomes a 32-character name (33 with the terminator), so equal texts map
    // to one path and a rewrite puts identical bytes there.
    unsigned char digest[16] = {};
    md5Sum(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), digest);
    char name[33] = {};
    bin2hex(name, digest, sizeof digest, "0123456789ABCDEF");
    const auto path = pem_dir_locked() / name;
    std::string error;
    // A failed write logs and returns empty, while a folder that cannot be made throws from
    // pem_dir_locked.
    if (!BrenvikDaemon::atomic_write(path, pem, error)) {
        BOOST_LOG_TRIVIAL(warning) << "mqtt: cannot write pem file: " << error;
        return {};
    }
    return path.string();
}

}  // namespace

bool is_pem_data(std::string_view text) { return text.find("-----BEGIN") != std::string_view::npos; }

void set_pem_tmp_dir(const std::filesystem::path& folder) {
    std::lock_guard lock(g_pem_mutex);
    // A new root drops the old folder's lock, so the next pem_dir_locked creates one under the new
    // root; the old folder is left on disk.
    if (folder != g_pem_tmp_dir_) release_own_folder_locked();
    g_pem_tmp_dir_ = folder;
}

std::filesystem::path pem_tmp_dir() {
    std::lock_guard lock(g_pem_mutex);
    return pem_dir_locked();
}

const char* write_pem_to_temp_file(std::string& out, const char* text) {
    // Cleared first so every refusal returns an empty string; the returned pointer lives only as
    // long as `out` is unchanged.
    out.clear();
    std::lock_guard lock(g_pem_mutex);
    std::string_view pem = text != nullptr ? text : "";
    if (pem.empty()) pem = builtin_ca();
    if (!looks_like_pem(pem)) {
        // Warns only for non-empty text, so an empty built-in CA is refused silently.
        if (!pem.empty()) BOOST_LOG_TRIVIAL(warning) << "mqtt: ignoring a certificate or key that is not PEM text";
        return out.c_str();
    }
    out = write_pem_locked(pem);
    return out.c_str();
}

namespace Brenvik::MQTT {

PemLease lease_pem(std::string_view pem) {
    // No built-in substitution here: an empty text is refused with a warning.
    if (!looks_like_pem(pem)) {
        BOOST_LOG_TRIVIAL(warning) << "mqtt: ignoring a certificate or key that is not PEM text";
        return PemLease();
    }
    std::lock_guard lock(g_pem_mutex);
    // Rewritten even when held: the content is the same, and the rename
    // replaces the file whole.
    std::string path = write_pem_locked(pem);
    if (path.empty()) return PemLease();
    // Equal texts share one entry, e.g. two leases of one key give holders 2; private_key, once
    // set, stays set.
    auto& use = g_pem_files[path];
    ++use.holders;
    use.private_key = use.private_key || holds_private_key(pem);
    return PemLease(std::move(path));
}

PemLease::~PemLease() { release(); }

// The moved-from lease is emptied so its destructor releases nothing.
PemLease::PemLease(PemLease&& other) noexcept : file(std::move(other.file)) { other.file.clear(); }

PemLease& PemLease::operator=(PemLease&& other) noexcept {
    if (this != &other) {
        release();
        file = std::move(other.file);
        other.file.clear();
    }
    return *this;
}

void PemLease::release() {
    if (file.empty()) return;
    std::lock_guard lock(g_pem_mutex);
    auto it = g_pem_files.find(file);
    // A key file goes when holders falls from 1 to 0; other files stay on disk after their entry
    // is erased, until the own folder is removed.
    if (it != g_pem_files.end() && --it->second.holders <= 0) {
        if (it->second.private_key) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
        g_pem_files.erase(it);
    }
    file.clear();
}

void remove_stale_pem_folders() {
    std::lock_guard lock(g_pem_mutex);
    const auto root = root_dir_locked();
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) {
        if (ec != std::errc::no_such_file_or_directory) {
            BOOST_LOG_TRIVIAL(warning) << "mqtt_init_client: failed to scan pem tmp dir " << root.string()
                                       << " for cleanup: " << ec.message();
        }
        return;
    }
    // An increment error set in ec stops the loop after the current entry is handled.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto path = it->path();
        const std::string name = path.filename().string();
        if (name.rfind(kOwnPrefix, 0) != 0 || name == own_folder_name()) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Locked: its process is alive and may be connecting with the files.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_folder(fd, path)) {
            std::error_code remove_ec;
            std::filesystem::remove_all(path, remove_ec);
            if (remove_ec) {
                BOOST_LOG_TRIVIAL(warning) << "mqtt_init_client: failed to remove stale pem tmp file "
                                           << path.string() << ": " << remove_ec.message();
            }
        }
        ::close(fd);
        if (ec) break;
    }
}

void remove_own_pem_folder() {
    std::lock_guard lock(g_pem_mutex);
    if (g_own_lock < 0) return;
    const auto own = root_dir_locked() / own_folder_name();
    std::error_code ignored;
    if (same_folder(g_own_lock, own)) std::filesystem::remove_all(own, ignored);
    release_own_folder_locked();
    // Later releases find no entry and do nothing.
    g_pem_files.clear();
}

void remove_private_key_files() {
    std::lock_guard lock(g_pem_mutex);
    // Entries are kept, so a later release still counts down and its removal of the missing file
    // fails quietly into ec.
    for (auto& [path, use] : g_pem_files) {
        if (!use.private_key) continue;
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

std::string builtin_ca_pem() {
    std::lock_guard lock(g_pem_mutex);
    return builtin_ca();
}

void set_builtin_ca_pem(std::string pem) {
    std::lock_guard lock(g_pem_mutex);
    builtin_ca() = std::move(pem);
}

}  // namespace Brenvik::MQTT

#include "net/mqtt_pem.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <system_error>

#include <boost/log/trivial.hpp>

#include "datacenter/atomic_write.hpp"
#include "ipc/json_util.hpp"

#ifndef BRENVIK_MQTT_BUILTIN_CA_INC
#define BRENVIK_MQTT_BUILTIN_CA_TEXT ""
#else
#include BRENVIK_MQTT_BUILTIN_CA_INC
#endif

namespace {

std::mutex g_pem_mutex;
std::filesystem::path g_pem_tmp_dir_;
// Files that leases wrote: how many clients hold each, and whether it holds
// a private key.
struct PemFileUse {
    int holders = 0;
    bool private_key = false;
};
std::map<std::string, PemFileUse> g_pem_files;

std::string& builtin_ca() {
    static std::string text = BRENVIK_MQTT_BUILTIN_CA_TEXT;
    return text;
}

std::filesystem::path pem_dir_locked() {
    if (g_pem_tmp_dir_.empty()) g_pem_tmp_dir_ = std::filesystem::temp_directory_path() / "mqtt_client";
    std::filesystem::create_directories(g_pem_tmp_dir_);
    std::filesystem::permissions(g_pem_tmp_dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return g_pem_tmp_dir_;
}

bool holds_private_key(std::string_view pem) { return pem.find("PRIVATE KEY-----") != std::string_view::npos; }

bool looks_like_pem(std::string_view text) { return text.size() >= 10 && is_pem_data(text); }

// The file's path, or empty when it could not be written.
std::string write_pem_locked(std::string_view pem) {
    unsigned char digest[16] = {};
    md5Sum(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), digest);
    char name[33] = {};
    bin2hex(name, digest, sizeof digest, "0123456789ABCDEF");
    const auto path = pem_dir_locked() / name;
    std::string error;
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
    g_pem_tmp_dir_ = folder;
}

std::filesystem::path pem_tmp_dir() {
    std::lock_guard lock(g_pem_mutex);
    return pem_dir_locked();
}

const char* write_pem_to_temp_file(std::string& out, const char* text) {
    out.clear();
    std::lock_guard lock(g_pem_mutex);
    std::string_view pem = text != nullptr ? text : "";
    if (pem.empty()) pem = builtin_ca();
    if (!looks_like_pem(pem)) {
        if (!pem.empty()) BOOST_LOG_TRIVIAL(warning) << "mqtt: ignoring a certificate or key that is not PEM text";
        return out.c_str();
    }
    out = write_pem_locked(pem);
    return out.c_str();
}

namespace Brenvik::MQTT {

PemLease lease_pem(std::string_view pem) {
    if (!looks_like_pem(pem)) {
        BOOST_LOG_TRIVIAL(warning) << "mqtt: ignoring a certificate or key that is not PEM text";
        return PemLease();
    }
    std::lock_guard lock(g_pem_mutex);
    // Rewritten even when held: the content is the same, and the rename
    // replaces the file whole.
    std::string path = write_pem_locked(pem);
    if (path.empty()) return PemLease();
    auto& use = g_pem_files[path];
    ++use.holders;
    use.private_key = use.private_key || holds_private_key(pem);
    return PemLease(std::move(path));
}

PemLease::~PemLease() { release(); }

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
    if (it != g_pem_files.end() && --it->second.holders <= 0) {
        if (it->second.private_key) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
        g_pem_files.erase(it);
    }
    file.clear();
}

void remove_private_key_files() {
    std::lock_guard lock(g_pem_mutex);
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

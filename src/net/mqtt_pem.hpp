#pragma once

// Certificate and key texts that the MQTT library can only read from files:
// each is written into the PEM folder under the upper-case hex MD5 of its
// bytes, so equal texts share one file (the folder is this process's own, see
// pem_tmp_dir). Files are created owner-only under a
// fresh temporary name and renamed into place, never rewritten in place
// while another client may be reading them. A file holding a private key is
// removed when the last client holding it goes, and at shut-down.

#include <filesystem>
#include <string>
#include <string_view>

namespace Brenvik::MQTT {

// One client's hold on one file of the PEM folder; the file's count drops
// when the lease goes.
class PemLease {
public:
    PemLease() = default;
    ~PemLease();
    PemLease(PemLease&& other) noexcept;
    PemLease& operator=(PemLease&& other) noexcept;
    PemLease(const PemLease&) = delete;
    PemLease& operator=(const PemLease&) = delete;

    // Empty when the text could not be written.
    const std::string& path() const { return file; }

private:
    friend PemLease lease_pem(std::string_view pem);
    explicit PemLease(std::string file) : file(std::move(file)) {}
    void release();

    std::string file;
};

// Writes a PEM text and holds its file. Throws std::filesystem::filesystem_error
// when the PEM folder cannot be created.
PemLease lease_pem(std::string_view pem);

// Removes every file holding a private key that a lease wrote, held or not.
void remove_private_key_files();

// Start-up: removes the folders that processes no longer alive left in the
// PEM folder; a running daemon's folder, and anything else, stays.
void remove_stale_pem_folders();
// Shut-down: removes this process's own folder with everything in it.
void remove_own_pem_folder();

// The CA that an empty `ca` text stands for: set at build time; empty when
// the build named none, and then an empty `ca` verifies against nothing.
std::string builtin_ca_pem();
void set_builtin_ca_pem(std::string pem);

}  // namespace Brenvik::MQTT

// True when the text contains "-----BEGIN".
bool is_pem_data(std::string_view text);

// The PEM folder: set once before clients are made; by default the system
// temporary folder's "mqtt_client". The files go into a folder of this
// process's own inside it ("proc-<pid>-<random>"), locked while the process
// lives. pem_tmp_dir returns that folder, creating both (owner-only) when
// missing, and throws std::filesystem::filesystem_error when it cannot.
void set_pem_tmp_dir(const std::filesystem::path& folder);
std::filesystem::path pem_tmp_dir();

// An empty text stands for the built-in CA; a PEM text is written into the
// PEM folder and `out` gets the file's path (empty when it could not be
// written). Any other text is refused (`out` empty): only local
// configuration names files. Returns out.c_str().
const char* write_pem_to_temp_file(std::string& out, const char* text);

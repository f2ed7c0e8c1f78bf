/*
 * Reads JSON from peers and pulls members out of it without throwing, turns scalars into text, and
 * writes data to a file named by its own MD5 digest. parse_peer_json measures nesting before
 * parsing, so callers get a discarded value for both malformed and too-deep text and test it with
 * is_discarded(). The getters check that the container is an object and that the member has the
 * wanted type, and fall back otherwise. write_file chains md5Sum and bin2hex to build the name,
 * then opens, writes and closes, removing the file when a step after opening fails.
 */
#include "ipc/json_util.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "ipc/ipc_message.hpp"

namespace BrenvikDaemon {

nlohmann::json parse_peer_json(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // The depth scan runs first, so a too-deep text never reaches the parser; passing the limit
    // lets the scan stop as soon as it is passed.
    if (Brenvik::IPC::nesting_depth(bytes, text.size(), Brenvik::IPC::kMaxBodyNesting) >
        Brenvik::IPC::kMaxBodyNesting)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    // With exceptions off, malformed text also comes back as a discarded value.
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

std::string json_get_string(const nlohmann::json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

nlohmann::json json_get_object(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nlohmann::json::object();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return nlohmann::json::object();
    // Returns a copy of the member; a missing or non-object member gives an empty object, not
    // null.
    return *it;
}

bool json_get_bool(const nlohmann::json& object, const char* key, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    // A string such as "true" or the number 1 still gives the fallback.
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string json_scalar_to_string(const nlohmann::json& value) {
    using nlohmann::json;
    switch (value.type()) {
    case json::value_t::string:
        return value.get_ref<const std::string&>();
    case json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned:
        // Values above the signed range wrap, so 18446744073709551615 prints as "-1".
        return std::to_string(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
        return std::to_string(value.get<double>());  // "%f": six decimals
    case json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    default:
        return {};
    }
}

std::string json_scalar_to_string(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it == object.end() ? std::string() : json_scalar_to_string(*it);
}

}  // namespace BrenvikDaemon

extern "C" void md5Sum(const unsigned char* data, std::size_t length, unsigned char* digest) {
    unsigned int size = 0;
    EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
}

void bin2hex(char* out, const unsigned char* data, std::size_t length, const char* alphabet) {
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = alphabet[data[i] >> 4];
        out[2 * i + 1] = alphabet[data[i] & 0x0F];
    }
}

bool write_file(std::string& out_path, const std::string& folder, const void* data, std::size_t length) {
    unsigned char digest[16] = {};
    md5Sum(static_cast<const unsigned char*>(data), length, digest);
    // 33 zeroed bytes because bin2hex writes 32 characters and no terminator, so the last zero
    // ends the string.
    char name[33] = {};
    bin2hex(name, digest, sizeof digest, "0123456789ABCDEF");
    const std::string path = folder + "/" + name;

    // Private keys go through here: never follow a planted link, never leave
    // the file readable by others, even when it existed before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // O_CREAT's mode applies only to a newly created file; an existing one keeps its old mode
    // until this call.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    // write may take fewer bytes than asked; the loop resumes after a signal and stops on an error
    // or a zero-byte write.
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool closed_ok = ::close(fd) == 0;
    // A short write or a failed close removes the file, so no truncated content stays under the
    // digest name.
    if (written < length || !closed_ok) {
        ::unlink(path.c_str());
        return false;
    }
    out_path = path;
    return true;
}

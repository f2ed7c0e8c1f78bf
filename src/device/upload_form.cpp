/*
 * Builds and checks the parts of a multipart print-file upload. token_span finds the "s" query
 * value once, so upload_token and redact_upload_token always act on the same bytes. The request
 * body is sent as head, then the file bytes, then tail, all sharing one boundary. The remaining
 * functions are independent checks and a progress figure, with no shared state.
 */
#include "device/upload_form.hpp"

#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

namespace {

// [begin, end) of the token's value inside the URL; begin == npos when none.
std::pair<std::size_t, std::size_t> token_span(const std::string& url) {
    const std::size_t question = url.find('?');
    if (question == std::string::npos) return {std::string::npos, 0};
    std::size_t end = url.find('#', question + 1);
    if (end == std::string::npos) end = url.size();
    std::size_t piece = question + 1;
    while (piece <= end) {
        std::size_t next = url.find('&', piece);
        if (next == std::string::npos || next > end) next = end;
        const std::size_t equals = url.find('=', piece);
        // The key must be exactly "s", so "ss=1" and a bare "s" do not match. "s=" gives an empty
        // span, and upload_token returns "".
        if (equals != std::string::npos && equals < next && url.compare(piece, equals - piece, "s") == 0)
            return {equals + 1, next};
        piece = next + 1;
    }
    return {std::string::npos, 0};
}

}  // namespace

std::string upload_token(const std::string& url) {
    const auto [begin, end] = token_span(url);
    if (begin == std::string::npos) return {};
    return url.substr(begin, end - begin);
}

std::string redact_upload_token(const std::string& url, const std::string& token) {
    const auto [begin, end] = token_span(url);
    if (begin == std::string::npos) return url;
    // Only the token argument's length is used; the bytes replaced are the span found here.
    // Example: "?s=XY" becomes "?s=***redacted(2)***".
    return url.substr(0, begin) + "***redacted(" + std::to_string(token.size()) + ")***" + url.substr(end);
}

std::string upload_boundary(std::int64_t wall_ms, std::uint32_t seq) {
    // Milliseconds and seq are joined with no separator.
    return "----BrenvikDaemonUpload" + std::to_string(wall_ms) + std::to_string(seq);
}

std::string escape_quoted(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string multipart_head(const std::string& boundary, const std::string& file_name) {
    // The file name appears twice: raw as the "filename" field's value, and escaped in the gcode
    // part's header. The head ends with a blank line, so the file bytes follow directly.
    return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"filename\"\r\n" + "\r\n" + file_name +
           "\r\n" + "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"gcode\"; filename=\"" +
           escape_quoted(file_name) + "\"\r\n" + "Content-Type: application/octet-stream\r\n" + "\r\n";
}

// The leading CRLF ends the file bytes, and the trailing "--" closes the form.
std::string multipart_tail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

bool has_control_characters(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass, so UTF-8 names are accepted.
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

bool upload_url_on_printer(const std::string& url, const std::vector<std::string>& printer_addresses) {
    UrlParts parts;
    if (!split_url(url, parts) || parts.host.empty()) return false;
    for (const auto& address : printer_addresses) {
        // This is an exact string comparison with the parsed host, with no case folding or name
        // resolution.
        if (!address.empty() && address == parts.host) return true;
    }
    return false;
}

std::int32_t upload_percent(std::uint64_t sent, std::uint64_t total) {
    if (total == 0) return 100;
    if (sent >= total) return 100;
    // The result is truncated: 512 of 2048 gives 25, and 2047 of 2048 gives 99.
    return static_cast<std::int32_t>((sent * 100) / total);
}

}  // namespace BrenvikDaemon

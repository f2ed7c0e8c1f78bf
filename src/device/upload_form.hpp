#pragma once

// The pieces of a print-file upload to a LAN printer: the access token in
// the upload URL, the multipart head and tail around the file's bytes, the
// progress percentage, and the checks that keep the URL on the printer and
// the file name out of the multipart headers.

#include <cstdint>
#include <string>
#include <vector>

namespace BrenvikDaemon {

// The value of the first query piece whose key is exactly "s" (not
// percent-decoded); empty when there is none.
std::string upload_token(const std::string& url);
// The URL with that token's value written as "***redacted(<length>)***".
std::string redact_upload_token(const std::string& url, const std::string& token);

// "----BrenvikDaemonUpload<ms><seq>".
std::string upload_boundary(std::int64_t wall_ms, std::uint32_t seq);
// The "filename" field and the head of the "gcode" file part.
std::string multipart_head(const std::string& boundary, const std::string& file_name);
std::string multipart_tail(const std::string& boundary);
// Every backslash and double-quote preceded by a backslash.
std::string escape_quoted(const std::string& text);
// C0 controls (CR, LF and NUL among them) and DEL.
bool has_control_characters(const std::string& text);

// True when the URL is http:// or https:// and its host is one of the
// printer's own addresses (empty ones never match).
bool upload_url_on_printer(const std::string& url, const std::vector<std::string>& printer_addresses);

// The whole percentage of bytes sent; 100 for an empty total.
std::int32_t upload_percent(std::uint64_t sent, std::uint64_t total);

}  // namespace BrenvikDaemon

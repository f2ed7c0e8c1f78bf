/*
 * Undoes a tracking upload layer by layer, each layer a helper that reports a malformed input by
 * returning false: percent escapes, then Base64 through OpenSSL's EVP_DecodeBlock, then gzip
 * through zlib. decode_analytics_text checks the form wrapper, runs the layers in that order and
 * names the first one that fails in error. decode_analytics_body parses the resulting text as JSON
 * without exceptions, so either kind of failure gives a discarded value.
 */
#include "support/analytics_body.hpp"

#include <zlib.h>

#include <openssl/evp.h>

namespace brenvik_test {

namespace {

// Accepts upper and lower case digits; -1 marks a non-hex character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}


bool base64_decode(const std::string& in, std::string& out) {
    // Only padded Base64 is accepted; the output is sized for three bytes per four characters.
    if (in.size() % 4 != 0) return false;
    out.assign(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the pad characters as zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    // One byte is dropped per trailing '='; "QQ==" decodes to 3 bytes and the two pads cut it to
    // the single byte 'A'.
    for (std::size_t i = in.size(); i > 0 && in[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return true;
}

bool gunzip(const std::string& in, std::string& out) {
    z_stream stream{};
    // Adding 16 to the 15 window bits makes zlib accept only a gzip header and trailer.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    out.clear();
    char area[16384];
    int result = Z_OK;
    // Each round inflates into a fresh 16 KiB area and appends what was produced, until the stream
    // ends or errors.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(area);
        stream.avail_out = sizeof area;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(area, sizeof area - stream.avail_out);
        // A buffer error with no input left means the stream was cut short; the loop ends and
        // whole is false.
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // Bytes left over after the end of the gzip stream also count as malformed.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole;
}

}  // namespace

bool percent_decode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // An escape needs two characters after '%'; for "a%4" i is 1 and 3 >= 3 rejects it.
        if (i + 2 >= in.size()) return false;
        const int high = hex_value(in[i + 1]);
        const int low = hex_value(in[i + 2]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool decode_analytics_text(const std::string& body, std::string& text, std::string& error) {
    static const std::string kPrefix = "data_list=";
    static const std::string kSuffix = "&gzip=1";
    // The length check comes first so both compare calls stay inside the body.
    if (body.size() < kPrefix.size() + kSuffix.size() || body.compare(0, kPrefix.size(), kPrefix) != 0 ||
        body.compare(body.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        error = "not a data_list form";
        return false;
    }
    const std::string field = body.substr(kPrefix.size(), body.size() - kPrefix.size() - kSuffix.size());
    std::string base64;
    std::string gzip;
    if (!percent_decode(field, base64)) {
        error = "bad percent escape";
        return false;
    }
    if (!base64_decode(base64, gzip)) {
        error = "bad base64";
        return false;
    }
    if (!gunzip(gzip, text)) {
        error = "bad gzip stream";
        return false;
    }
    return true;
}

nlohmann::json decode_analytics_body(const std::string& body) {
    std::string text;
    std::string error;
    if (!decode_analytics_text(body, text, error)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace brenvik_test

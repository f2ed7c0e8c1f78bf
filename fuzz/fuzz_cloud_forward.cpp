// Slicer parameters and cloud replies as the REST forwarding reads them: the
// input, parsed as JSON when it parses (else taken as a JSON string), goes
// through every catalogue row's payload builder, the form encoder and the
// envelope reader. Nothing may throw; a built payload always carries its
// row's method and path and never the steering members among the cloud
// parameters; a form is pairs of unreserved characters and escapes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_api_catalog.hpp"
#include "cloud/cloud_forward.hpp"
#include "net/url_helpers.hpp"

namespace {

bool form_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '%' || c == '=' || c == '&';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::json;
    const std::string text(reinterpret_cast<const char*>(data), size);
    json input = json::parse(text, nullptr, false);
    if (input.is_discarded()) input = json(text);

    BrenvikDaemon::envelope_code(input);
    BrenvikDaemon::envelope_code(json{{"code", input}});

    const std::string form = BrenvikDaemon::form_encode(input);
    if (!input.is_object() && !form.empty()) std::abort();
    for (char c : form)
        if (!form_character(c)) std::abort();

    for (const auto& spec : BrenvikDaemon::kCloudApiCatalogSpecs) {
        const json payload = BrenvikDaemon::build_catalog_forward_payload(spec, input);
        if (payload.at("method") != spec.method || payload.at("path") != spec.path) std::abort();
        const char* args_key = payload.contains("query") ? "query" : "body";
        const json& args = payload.at(args_key);
        if (!args.is_object() || args.contains("base_url") || args.contains("headers") ||
            args.contains("write_back"))
            std::abort();
        BrenvikDaemon::form_encode(args);
        (void)payload.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return 0;
}

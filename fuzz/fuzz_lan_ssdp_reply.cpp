// Any bytes as one SSDP reply, received into the engine's 1400-byte buffer:
// parsing never crashes or reads past the datagram, a reported printer has a
// well-formed 200 head with the right "ST" and a "LOCATION", and whatever is
// reported for the target "fdm" is reported for the empty target too.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lan/ssdp_engine.hpp"

namespace {

using namespace BrenvikDaemon::ssdp;

struct Report {
    int count = 0;
    std::string identifier, model, location;
};

void record(void* context, const char* identifier, const char* model, const char* location, unsigned char finished) {
    if (finished != 0 || identifier == nullptr || model == nullptr || location == nullptr) std::abort();
    auto* report = static_cast<Report*>(context);
    ++report->count;
    report->identifier = identifier;
    report->model = model;
    report->location = location;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What one receive can hold: a longer datagram is cut, and the copy has
    // exactly the received length so a read past it is caught.
    const std::size_t got = std::min(size, kReceiveBufferSize);
    auto buffer = std::make_unique<char[]>(got);
    std::memcpy(buffer.get(), data, got);
    const std::string datagram(buffer.get(), got);

    response head;
    response_parser parser;
    int result = response_parser::kNeedMore;
    for (const char c : datagram) {
        result = parser.consume(head, c);
        if (result != response_parser::kNeedMore) break;
    }
    if (result == response_parser::kComplete) {
        for (const auto& h : head.headers) {
            if (h.name.empty()) std::abort();
        }
    }

    Report fdm;
    Report any;
    SSDP("fdm", &fdm, &record).handlerStr(datagram);
    SSDP("", &any, &record).handlerStr(datagram);
    if (fdm.count > 1 || any.count > 1) std::abort();
    if (fdm.count == 1) {
        if (any.count != 1 || any.location != fdm.location || any.identifier != fdm.identifier) std::abort();
    }
    if (any.count == 1) {
        if (result != response_parser::kComplete || head.status != 200) std::abort();
        if (any.location.empty() || any.location != head.find("LOCATION")) std::abort();
        if (head.find("ST").rfind("bk:3dprinter:", 0) != 0) std::abort();
        if (any.location.find('?') == std::string::npos && !any.model.empty()) std::abort();
    }
    return 0;
}

#pragma once

// How large a cloud reply may be before it is parsed. A reply may be as large
// as the HTTP client's cap, and parsing it whole on the event loop would hold
// every session up for seconds; a reading that builds nothing counts it
// first and stops at the first value past the bound.

#include <cstddef>
#include <limits>
#include <string_view>

namespace BrenvikDaemon::dc {

struct ReplyBound {
    // Entries of the reply's record list: "data" itself when it is an array,
    // or a member of "data" named in kListMembers (cloud_readers.hpp), every
    // such array counted on its own.
    std::size_t list_entries = std::numeric_limits<std::size_t>::max();
    // JSON values in the whole envelope, at any depth, containers included.
    std::size_t values = std::numeric_limits<std::size_t>::max();
};

enum class ReplyExcess { None, ListEntries, Values };

// Which part of the bound the reply (the whole envelope as received) passes
// first; None when it stays within it. A body that is no JSON gives None up
// to where it breaks: the parse after this refuses it.
ReplyExcess count_reply(std::string_view body, ReplyBound bound);

}  // namespace BrenvikDaemon::dc

#pragma once

// A logged-in user's cloud reads (profile, printer list, messages, message
// details, read marks, storage) into the user's record. The "data" of each
// reply is read with the tolerant cloud readers; a reply of the wrong shape
// changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datacenter/user_records.hpp"

namespace BrenvikDaemon::dc {

// The most messages one message list may hold. The daemon asks for pages of
// 20; a longer list is refused whole and the messages stay as they were.
inline constexpr std::size_t kMaxListedMessages = 1000;
// The most JSON values the reply of a signed user read other than the
// printer list may hold (messages, message details, read marks, storage).
// A page of 20 messages, one message's details or a storage summary is far
// smaller; a reply past this is refused whole.
inline constexpr std::size_t kMaxUserReadValues = 100000;

// Kind of a cloud user read; the comment is the name parse_user_read_kind takes.
enum class UserReadKind : std::int32_t {
    Profile = 0,          // "profile"
    PrinterList = 1,      // "printer_list"
    Messages = 2,         // "messages"
    MessageInfo = 3,      // "message_info"
    MessageRead = 4,      // "message_read"
    Storage = 5,          // "storage"
    StorageFiles = 6,     // "storage_files"
    HistoryTasks = 7,     // "history_tasks"
    FarmRecords = 8,      // "farm_records"
    FarmQueues = 9,       // "farm_queues"
    FarmErrors = 10,      // "farm_errors"
    PublishedWorks = 11,  // "published_works"
};

// The kind named exactly (case-sensitive) by `name`; false, `kind`
// untouched, for any other text.
bool parse_user_read_kind(const std::string& name, UserReadKind& kind);

// Whether a signed user read's reply (the whole envelope as received) stays
// within the bound of its kind, read without building it: the printer list
// as printer_list_within_cap, a message list at most kMaxListedMessages
// entries (counted as there) and the replies of messages, message details,
// read marks and storage at most kMaxUserReadValues values in all. A reply
// past it is refused with a warning, so that parsing it cannot hold the loop
// up; the other kinds, and a body that is no JSON, pass.
bool user_read_within_cap(std::string_view body, UserReadKind kind);

// `data` is the reply's "data" member; `context` the parameters the read was
// made with ({"message_id"} for a message detail, {"read_ids": [...] or
// "all"} for read marks, {"printer_id"} for farm reads; else null). True when
// the reply had the expected shape and was applied, which does not mean that
// a value differs; false leaves the user as it was.
bool apply_user_read(UserShadow& user, const nlohmann::json& data, UserReadKind kind, const nlohmann::json& context);

}  // namespace BrenvikDaemon::dc

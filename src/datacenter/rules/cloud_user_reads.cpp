/*
 * Applies a signed user's cloud reads to its UserShadow. parse_user_read_kind maps a name to a
 * UserReadKind by its index in kUserReadKindNames; user_read_within_cap checks the raw body before
 * it is parsed; apply_user_read then hands the parsed "data" and the request's context to one
 * applier per kind. Each applier checks the shape first and returns false before changing
 * anything. The profile and storage appliers write only the members that are present, the message
 * list is replaced whole but keeps what apply_message_info fetched for messages still listed, and
 * apply_message_read marks items read and lowers the WAN unread count locally.
 */
#include "datacenter/rules/cloud_user_reads.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "datacenter/rules/cloud_printer_list.hpp"
#include "datacenter/rules/cloud_readers.hpp"
#include "datacenter/rules/reply_bounds.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// The order must match the UserReadKind values 0 to 11: parse_user_read_kind casts the index to
// the enum, and user_read_within_cap indexes the table by the enum for its warnings.
constexpr const char* kUserReadKindNames[] = {
    "profile",      "printer_list",  "messages",    "message_info", "message_read", "storage",
    "storage_files", "history_tasks", "farm_records", "farm_queues",  "farm_errors",  "published_works",
};

// Sets `field` only from a non-empty text: an empty one keeps what we had.
void set_if_text(std::string& field, std::string text) {
    // A reply that leaves out a member, e.g. the email, keeps the stored value instead of clearing
    // it.
    if (!text.empty()) field = std::move(text);
}

// Only presence is tested; a member that is present but null still counts, and the reader that
// follows then gives 0.
bool has_any(const json& j, CandidateNames names) {
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return j.contains(name); });
}

void update_has_unread(UserMessages& messages) {
    // The sum is taken in 64 bits so two large counts cannot overflow; e.g. WAN 3 and LAN 0 gives
    // true.
    messages.has_unread =
        std::int64_t{messages.unread_count_wan} + std::int64_t{messages.unread_count_lan} > 0;
}

bool apply_profile(UserShadow& user, const json& data) {
    if (!data.is_object()) return false;
    const json* u = &data;
    // The first wrapper that holds an object is used; without one, data itself is read as the
    // user.
    for (const char* wrapper : {"user_info", "userInfo", "user", "info"}) {
        if (const auto it = data.find(wrapper); it != data.end() && it->is_object()) {
            u = &*it;
            break;
        }
    }
    UserProfile& p = user.profile;
    set_if_text(p.id, str_any(*u, {"id", "user_id", "userId"}));
    set_if_text(p.name, str_any(*u, {"name", "nickname", "user_name", "username"}));
    set_if_text(p.email, str_any(*u, {"email", "user_email"}));
    set_if_text(p.avatar, str_any(*u, {"avatar", "avatar_url", "head_img", "headimg", "headImg"}));
    // The presence test is needed because i32_any gives 0 both for a missing member and for a
    // status of 0; without it a reply lacking the status would reset it.
    if (has_any(*u, {"apply_designer_status", "applyDesignerStatus"})) {
        p.apply_designer_status = i32_any(*u, {"apply_designer_status", "applyDesignerStatus"});
    }
    set_if_text(p.user_nickname, str_any(*u, {"user_nickname", "designer_nickname", "designerNickname"}));
    return true;
}

MessageItem read_message(const json& e) {
    MessageItem m;
    m.id = str_any(e, {"id", "message_id", "messageId"});
    m.title = str_any(e, {"title", "reason_desc", "reasonDesc"});
    m.task_name = str_any(e, {"task_name", "taskName", "task_title"});
    m.file_name = str_any(e, {"file_name", "fileName"});
    // A message with no file name shows its task name instead.
    if (m.file_name.empty()) m.file_name = m.task_name;
    m.error_code = str_any(e, {"error_code", "alarm_code", "alarmCode"});
    m.device_count = i32_any(e, {"device_count", "device_number", "deviceNumber"});
    m.last_time = str_any(e, {"last_time", "latest_time", "latestTime", "created_time", "createdTime", "create_time"});
    // A boolean is_read wins; otherwise only status 1 counts as read, and a missing status (0)
    // means unread.
    if (const auto read = e.find("is_read"); read != e.end() && read->is_boolean()) {
        m.is_read = read->get<bool>();
    } else {
        m.is_read = i32_any(e, {"status"}) == 1;
    }
    // sort_ts is 0 when last_time is empty or is not a time text that parse_epoch_ms can read.
    m.sort_ts = parse_epoch_ms(m.last_time);
    m.img = str_any(e, {"img", "thumbnail", "image"});
    return m;
}

bool apply_messages(UserShadow& user, const json& data) {
    const json* list = find_list(data);
    if (list == nullptr) return false;
    // Every message goes out whole in each message event.
    if (list->size() > kMaxListedMessages) {
        BOOST_LOG_TRIVIAL(warning) << "user decoder: messages of " << list->size() << " entries refused (more than "
                                   << kMaxListedMessages << "), messages kept";
        return false;
    }
    std::vector<MessageItem> items;
    for (const auto& element : *list) {
        // Entries that are not objects are skipped, so items can be shorter than the list.
        if (element.is_object()) items.push_back(read_message(element));
    }

    // The list carries neither the error devices nor always the image of a
    // message; what a detail read fetched earlier stays with a message that
    // is still listed.
    std::unordered_map<std::string_view, const MessageItem*> known;
    for (const MessageItem& old : user.messages.items) {
        // The views point into the old items, which stay alive until the move below, so they are
        // valid for the whole merge. Empty ids are not indexed, and try_emplace keeps the first of
        // any duplicate id.
        if (!old.id.empty()) known.try_emplace(old.id, &old);
    }
    for (MessageItem& item : items) {
        const auto it = known.find(item.id);
        if (it == known.end()) continue;
        if (item.img.empty()) item.img = it->second->img;
        // The error devices always come from the earlier detail read; the image is kept only when
        // the new list has none.
        item.error_devices = it->second->error_devices;
    }

    UserMessages& messages = user.messages;
    messages.items = std::move(items);
    // Counts are read only from an object reply, so a bare array leaves them as they were; an
    // object without them sets 0.
    if (data.is_object()) {
        messages.unread_count_wan = i32_any(data, {"countWan", "unread_count_wan", "unreadCountWan"});
        messages.unread_count_lan = i32_any(data, {"countLan", "unread_count_lan", "unreadCountLan"});
    }
    update_has_unread(messages);
    return true;
}

bool apply_message_info(UserShadow& user, const json& data, const json& context) {
    if (!data.is_object()) return false;
    // The id comes from the request context because the detail reply is tied to its message only
    // by the parameters it was asked with.
    const std::string id = str_any(context, {"message_id", "messageId", "id"});
    if (id.empty()) return false;

    auto& items = user.messages.items;
    auto it = std::find_if(items.begin(), items.end(), [&](const MessageItem& m) { return m.id == id; });
    // A detail for a message that is not listed adds an item holding only its id; the next list
    // read drops it unless that message is listed then.
    if (it == items.end()) {
        MessageItem fresh;
        fresh.id = id;
        items.push_back(std::move(fresh));
        it = std::prev(items.end());
    }
    set_if_text(it->img, str_any(data, {"img", "thumbnail", "image"}));
    // The first key holding an array wins; an empty array clears the devices, and a reply with
    // none of these arrays keeps them.
    for (const char* key : {"error_devices", "device_list", "deviceList", "devices", "list"}) {
        const auto devices = data.find(key);
        if (devices == data.end() || !devices->is_array()) continue;
        std::vector<MessageErrorDevice> list;
        for (const auto& e : *devices) {
            if (!e.is_object()) continue;
            list.push_back({str_any(e, {"name", "device_name", "deviceName"}),
                            str_any(e, {"model", "model_name", "modelName"}),
                            str_any(e, {"group", "label_name", "labelName"}),
                            str_any(e, {"occurred_time", "latest_time", "latestTime", "time"})});
        }
        it->error_devices = std::move(list);
        break;
    }
    return true;
}

bool apply_message_read(UserShadow& user, const json& context) {
    if (!context.is_object()) return false;
    const auto ids = context.find("read_ids");
    if (ids == context.end()) return false;

    std::int64_t marked = 0;
    auto& items = user.messages.items;
    // Only the exact text "all" marks everything; any other string reaches the final branch and
    // returns false.
    if (ids->is_string() && ids->get_ref<const std::string&>() == "all") {
        for (MessageItem& m : items) {
            if (m.is_read) continue;
            m.is_read = true;
            ++marked;
        }
    } else if (ids->is_array()) {
        // Ids are turned into text so that a number 42 matches a message id "42"; sorting lets
        // each item be checked with a binary search.
        std::vector<std::string> wanted;
        for (const auto& v : *ids) {
            if (std::string text = to_str_val(v); !text.empty()) wanted.push_back(std::move(text));
        }
        std::sort(wanted.begin(), wanted.end());
        for (MessageItem& m : items) {
            // Items already read are skipped, so marked counts only real changes.
            if (m.is_read || !std::binary_search(wanted.begin(), wanted.end(), m.id)) continue;
            m.is_read = true;
            ++marked;
        }
    } else {
        return false;
    }

    UserMessages& messages = user.messages;
    const std::int64_t left = std::int64_t{messages.unread_count_wan} - marked;
    // Only the WAN count is lowered and it stops at 0: WAN 5 with 7 marked gives 0. The LAN count
    // is left as it is.
    messages.unread_count_wan = left > 0 ? static_cast<std::int32_t>(left) : 0;
    update_has_unread(messages);
    return true;
}

bool apply_storage(UserShadow& user, const json& data) {
    if (!data.is_object()) return false;
    bool applied = false;
    // Each total is written only when one of its names is present, so a reply lacking it keeps the
    // old value; true when either was written.
    if (has_any(data, {"total_bytes", "total", "total_size", "space_total"})) {
        user.storage.total_bytes =
            i64_any(data, {"total_bytes", "total", "total_size", "totalSize", "space_total", "spaceTotal"});
        applied = true;
    }
    if (has_any(data, {"used_bytes", "used", "used_size", "space_used"})) {
        user.storage.used_bytes = i64_any(data, {"used_bytes", "used", "used_size", "usedSize", "space_used", "spaceUsed"});
        applied = true;
    }
    return applied;
}

}  // namespace

bool parse_user_read_kind(const std::string& name, UserReadKind& kind) {
    for (std::size_t i = 0; i < std::size(kUserReadKindNames); ++i) {
        // An exact, case-sensitive match against each name in turn.
        if (name == kUserReadKindNames[i]) {
            kind = static_cast<UserReadKind>(i);
            return true;
        }
    }
    return false;
}

bool user_read_within_cap(std::string_view body, UserReadKind kind) {
    ReplyBound bound;
    switch (kind) {
    case UserReadKind::PrinterList:
        // The printer list has its own counter, which bounds the list's entries.
        return printer_list_within_cap(body);
    case UserReadKind::Messages:
        bound.list_entries = kMaxListedMessages;
        bound.values = kMaxUserReadValues;
        break;
    case UserReadKind::MessageInfo:
    case UserReadKind::MessageRead:
    case UserReadKind::Storage:
        bound.values = kMaxUserReadValues;
        break;
    default:
        // Kinds without a bound pass unchecked.
        return true;
    }
    // Used only for the warnings; this relies on the table order matching the enum.
    const char* name = kUserReadKindNames[static_cast<std::size_t>(kind)];
    switch (count_reply(body, bound)) {
    case ReplyExcess::None:
        return true;
    case ReplyExcess::ListEntries:
        BOOST_LOG_TRIVIAL(warning) << "user decoder: " << name << " of more than " << bound.list_entries
                                   << " entries refused, user record kept";
        return false;
    case ReplyExcess::Values:
        BOOST_LOG_TRIVIAL(warning) << "user decoder: " << name << " reply of more than " << bound.values
                                   << " values refused, user record kept";
        return false;
    }
    return true;
}

bool apply_user_read(UserShadow& user, const json& data, UserReadKind kind, const json& context) {
    switch (kind) {
    case UserReadKind::Profile:
        return apply_profile(user, data);
    case UserReadKind::PrinterList:
        return apply_printer_list(user, data, context);
    case UserReadKind::Messages:
        return apply_messages(user, data);
    case UserReadKind::MessageInfo:
        return apply_message_info(user, data, context);
    case UserReadKind::MessageRead:
        return apply_message_read(user, context);
    case UserReadKind::Storage:
        return apply_storage(user, data);
    case UserReadKind::FarmRecords:
    case UserReadKind::FarmQueues:
    case UserReadKind::FarmErrors:
        // Farm reads need a printer_id in the context and a list in the reply; the user record is
        // not changed, so true reports only the shape.
        if (str_any(context, {"printer_id", "printerId"}).empty()) return false;
        return find_list(data) != nullptr;
    case UserReadKind::StorageFiles:
    case UserReadKind::HistoryTasks:
    case UserReadKind::PublishedWorks:
        // Kept by their callers, not in the user's record.
        return find_list(data) != nullptr;
    }
    // Reached only for a value outside the enumerators, e.g. one cast from the integer 12.
    return false;
}

}  // namespace BrenvikDaemon::dc

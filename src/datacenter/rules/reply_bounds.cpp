#include "datacenter/rules/reply_bounds.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/rules/cloud_readers.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// Counts the values of a reply and the entries of its record lists while it
// is read; stops the reading at the first value past the bound. Only the
// three levels where a record list can stand (the envelope, its "data", a
// member of that) are followed: deeper levels are only counted, so any
// nesting costs nothing.
class ReplyCounter : public nlohmann::json_sax<json> {
public:
    explicit ReplyCounter(ReplyBound bound) : bound(bound) {}

    ReplyExcess excess = ReplyExcess::None;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return value() && open(false); }
    bool start_array(std::size_t) override { return value() && open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth <= kLevels) levels[depth - 1].key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr int kLevels = 3;
    struct Level {
        bool array = false;
        bool counted = false;
        std::size_t entries = 0;
        std::string key;  // the member being read, in an object
    };

    // Before every value: one more value, and one more entry of the list it
    // stands in.
    bool value() {
        if (++values > bound.values) {
            excess = ReplyExcess::Values;
            return false;
        }
        if (depth < 1 || depth > kLevels) return true;
        Level& in = levels[depth - 1];
        if (in.counted && ++in.entries > bound.list_entries) {
            excess = ReplyExcess::ListEntries;
            return false;
        }
        return true;
    }
    bool open(bool array) {
        ++depth;
        if (depth > kLevels) return true;
        Level& level = levels[depth - 1];
        level = Level{};
        level.array = array;
        // Level 2: the envelope's "data"; level 3: a member of that object.
        const bool in_data = depth >= 2 && !levels[0].array && levels[0].key == "data";
        if (array && in_data && depth == 2) level.counted = true;
        if (array && in_data && depth == 3 && !levels[1].array) {
            for (const char* name : kListMembers) level.counted = level.counted || levels[1].key == name;
        }
        return true;
    }
    bool close() {
        --depth;
        return true;
    }

    const ReplyBound bound;
    std::size_t values = 0;
    int depth = 0;
    Level levels[kLevels];
};

}  // namespace

ReplyExcess count_reply(std::string_view body, ReplyBound bound) {
    ReplyCounter counter(bound);
    json::sax_parse(body, &counter, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    return counter.excess;
}

}  // namespace BrenvikDaemon::dc

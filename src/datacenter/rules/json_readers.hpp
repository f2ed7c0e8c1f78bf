#pragma once

// Readers of single members of printer messages. They never throw and,
// but for get_int_tol, never convert between JSON kinds: a member that is
// missing or of another kind gives the caller's default, so one malformed
// member never stops an applier half-way. A value that is not an object is
// read as an object without members; names match exactly.
//
// Numbers of any kind are accepted where a number is read: a real is cut
// toward zero and held at the result's limits (NaN as 0); an integer that
// does not fit keeps its low bits, as a plain conversion would.
//
// A text longer than kMaxTextBytes (peer_limits.hpp) is cut there.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacenter/multi_color_box.hpp"

namespace BrenvikDaemon::dc {

// Whether `j` is an object with the member; its value may be anything.
bool has(const nlohmann::json& j, const char* name);
// Whether `j` is an object with at least one member.
bool has_members(const nlohmann::json& j);

int get_int(const nlohmann::json& j, const char* name, int def);
std::int64_t get_i64(const nlohmann::json& j, const char* name, std::int64_t def);
double get_dbl(const nlohmann::json& j, const char* name, double def);
std::string get_str(const nlohmann::json& j, const char* name, const std::string& def);
// A copy of an object member; an empty object otherwise, never null.
nlohmann::json get_obj(const nlohmann::json& j, const char* name);

// The number elements of an array member, in order; other elements are
// skipped. Empty when the member is not an array.
std::vector<int> read_int_array(const nlohmann::json& j, const char* name);

// The list form of colours ([[r, g, b, a], ...]): one colour per element that
// is an array, from its first four entries, each a number clamped to 0..255;
// an entry that is missing or not a number gives 0. Other elements are
// skipped.
std::vector<ColorQuad> read_color_group(const nlohmann::json& j, const char* name);

// The tolerant integer of service replies and slice events: numbers as
// get_int does, and strings read like std::stoi (leading blanks, a sign,
// digits up to the first other character). A string without a leading
// number or out of the int range, and every other kind, gives `def` (every
// caller passes 0).
int get_int_tol(const nlohmann::json& j, const char* name, int def = 0);

// Store a member into a shadow field only when the member is there, so a
// report that leaves it out keeps what an earlier one set; a member of the
// wrong kind stores the default.
void read_int(const nlohmann::json& j, const char* name, std::int32_t& out, int def = 0);
void read_dbl(const nlohmann::json& j, const char* name, double& out);
void read_str(const nlohmann::json& j, const char* name, std::string& out);

}  // namespace BrenvikDaemon::dc

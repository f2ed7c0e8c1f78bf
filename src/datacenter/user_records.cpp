/*
 * Implements the JSON conversions for the user records. Each struct is paired with a constexpr
 * tuple that binds JSON keys to member pointers, and that table is handed to the shared
 * write_fields and read_fields helpers. The key in each binding is the JSON member name for that
 * field, so changing a key changes the JSON form while the struct stays the same. PublishedWork
 * and UserExtensions get readers only, which matches the declarations in the header.
 */
#include "datacenter/user_records.hpp"

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using fields::field;
using fields::read_fields;
using fields::write_fields;
using nlohmann::json;

namespace {

// Each entry binds one JSON key to one member pointer. The tables are constexpr, so they are built
// once at compile time and shared by every conversion call.
constexpr auto kUserProfileFields = std::tuple{
    field("id", &UserProfile::id),
    field("name", &UserProfile::name),
    field("email", &UserProfile::email),
    field("avatar", &UserProfile::avatar),
    field("apply_designer_status", &UserProfile::apply_designer_status),
    field("user_nickname", &UserProfile::user_nickname),
    field("region", &UserProfile::region),
    field("vip_level", &UserProfile::vip_level),
    field("points", &UserProfile::points)};

constexpr auto kPublicHeadersFields = std::tuple{
    field("host", &PublicHeaders::host),
    field("xx_version", &PublicHeaders::xx_version),
    field("xx_is_cn", &PublicHeaders::xx_is_cn),
    field("xx_device_type", &PublicHeaders::xx_device_type)};

// The headers binding holds a PublicHeaders value, which has its own to_json and from_json in this
// file and so converts as a nested object.
constexpr auto kUserAuthFields = std::tuple{
    field("logged_in", &UserAuth::logged_in),
    field("access_token", &UserAuth::access_token),
    field("login_token", &UserAuth::login_token),
    field("refresh_token", &UserAuth::refresh_token),
    field("expiry", &UserAuth::expiry),
    field("application_name", &UserAuth::application_name),
    field("user_info_raw", &UserAuth::user_info_raw),
    field("base_url", &UserAuth::base_url),
    field("region", &UserAuth::region),
    field("mobile", &UserAuth::mobile),
    field("email", &UserAuth::email),
    field("language", &UserAuth::language),
    field("headers", &UserAuth::headers)};

constexpr auto kPublishedWorkFields = std::tuple{
    field("id", &PublishedWork::id),
    field("thumbnail", &PublishedWork::thumbnail),
    field("post_title", &PublishedWork::post_title),
    field("published_time", &PublishedWork::published_time),
    field("status", &PublishedWork::status)};

// published_works is a vector of PublishedWork, and the PublishedWork reader below is what lets
// the list be read element by element.
constexpr auto kUserExtensionsFields = std::tuple{
    field("published_works", &UserExtensions::published_works),
    field("language", &UserExtensions::language)};

}  // namespace

// Each overload forwards straight to the shared helper with its matching table, so adding a field
// means editing only that table.
void to_json(json& j, const UserProfile& r) { write_fields(j, r, kUserProfileFields); }
void from_json(const json& j, UserProfile& r) { read_fields(j, r, kUserProfileFields); }
void to_json(json& j, const PublicHeaders& r) { write_fields(j, r, kPublicHeadersFields); }
void from_json(const json& j, PublicHeaders& r) { read_fields(j, r, kPublicHeadersFields); }
void to_json(json& j, const UserAuth& r) { write_fields(j, r, kUserAuthFields); }
void from_json(const json& j, UserAuth& r) { read_fields(j, r, kUserAuthFields); }
void from_json(const json& j, PublishedWork& r) { read_fields(j, r, kPublishedWorkFields); }
void from_json(const json& j, UserExtensions& r) { read_fields(j, r, kUserExtensionsFields); }

}  // namespace BrenvikDaemon::dc

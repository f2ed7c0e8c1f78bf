#include "ipc/json_util.hpp"

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/ipc_message.hpp"
#include "support/temp_dir.hpp"

namespace {

using json = nlohmann::json;
using BrenvikDaemon::json_get_bool;
using BrenvikDaemon::json_get_object;
using BrenvikDaemon::json_get_string;
using BrenvikDaemon::json_scalar_to_string;
using BrenvikDaemon::parse_peer_json;
using BrenvikDaemon::detail::json_get_number;
namespace fs = std::filesystem;

TEST(JsonGetters, GiveTheDefaultForMissingNullOrMistypedMembers) {
    const struct {
        const char* object;
        const char* string_result;
        int int_result;
        unsigned int uint_result;
        long long int64_result;
    } kCases[] = {
        {R"({"k":null})", "dflt", -7, 7u, -7},
        {R"({"k":5})", "dflt", 5, 5u, 5},
        {R"({"k":""})", "", -7, 7u, -7},
        {R"({"k":"5"})", "5", -7, 7u, -7},
        {R"({"k":true})", "dflt", -7, 7u, -7},
        {R"({"k":2.9})", "dflt", 2, 2u, 2},
        {R"({"k":-2.9})", "dflt", -2, 4294967294u, -2},
        {R"({"k":-1})", "dflt", -1, 4294967295u, -1},
        {R"({"k":4294967297})", "dflt", 1, 1u, 4294967297},
        {R"({"k":18446744073709551615})", "dflt", -1, 4294967295u, -1},
        {R"({"k":1e30})", "dflt", INT_MAX, UINT_MAX, LLONG_MAX},
        {R"({"K":"x"})", "dflt", -7, 7u, -7},
        {R"({"n":{"k":"x"}})", "dflt", -7, 7u, -7},
        {R"(["k"])", "dflt", -7, 7u, -7},
        {"null", "dflt", -7, 7u, -7},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.object);
        const json j = json::parse(c.object);
        EXPECT_EQ(json_get_string(j, "k", "dflt"), c.string_result);
        EXPECT_EQ(json_get_number<int>(j, "k", -7), c.int_result);
        EXPECT_EQ(json_get_number<unsigned int>(j, "k", 7u), c.uint_result);
        EXPECT_EQ(json_get_number<long long>(j, "k", -7), c.int64_result);
    }
}

TEST(JsonGetters, ObjectOnlyFromAnObjectMember) {
    const json j = json::parse(R"({"a":[1],"o":{"x":1},"n":null})");
    EXPECT_EQ(json_get_object(j, "o"), json({{"x", 1}}));
    for (const char* key : {"a", "n", "missing"}) EXPECT_EQ(json_get_object(j, key), json::object()) << key;
    EXPECT_EQ(json_get_object(json::array({1}), "a"), json::object());
}

std::string brackets(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonGetters, BoolOnlyFromABooleanMember) {
    EXPECT_TRUE(json_get_bool(json{{"force", true}}, "force", false));
    EXPECT_FALSE(json_get_bool(json{{"force", "true"}}, "force", false));
    EXPECT_FALSE(json_get_bool(json{{"force", 1}}, "force", false));
    EXPECT_TRUE(json_get_bool(json::array(), "force", true));
}

TEST(JsonScalarToString, ScalarsGiveTheirTextOthersNothing) {
    const struct {
        const char* value;
        const char* text;
    } kCases[] = {
        {R"("abc")", "abc"},
        {"42", "42"},
        {"-5", "-5"},
        {"18446744073709551615", "-1"},  // unsigned read as signed 64-bit
        {"2.5", "2.500000"},
        {"-0.125", "-0.125000"},
        {"true", "true"},
        {"false", "false"},
        {"null", ""},
        {"{}", ""},
        {"[1]", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        const json value = json::parse(c.value);
        EXPECT_EQ(json_scalar_to_string(value), c.text);
        EXPECT_EQ(json_scalar_to_string(json{{"k", value}}, "k"), c.text);
    }
    EXPECT_EQ(json_scalar_to_string(json{{"k", 1}}, "other"), "");
    EXPECT_EQ(json_scalar_to_string(json::array({1}), "k"), "");
}

TEST(ParsePeerJson, GivesTheValueOrDiscardedForNoJsonAndTooDeep) {
    constexpr std::size_t kLimit = Brenvik::IPC::kMaxBodyNesting;
    const struct {
        const char* name;
        std::string text;
        bool parsed;
    } kCases[] = {
        {"object", R"({"code":1,"data":{"a":[1,2]}})", true},
        {"scalar", "7", true},
        {"at the limit", brackets(kLimit), true},
        {"one level deeper", brackets(kLimit + 1), false},
        {"far deeper", brackets(100000), false},
        {"brackets inside a text count for nothing", "[\"" + std::string(5000, '[') + "\\\"\"]", true},
        {"not JSON", "<html>502</html>", false},
        {"empty", "", false},
        {"trailing bytes", "{} x", false},
        {"comment", "/* c */ {}", false},
        {"invalid UTF-8", "\"\xFF\"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const json value = parse_peer_json(c.text);
        EXPECT_EQ(!value.is_discarded(), c.parsed);
        if (c.parsed) EXPECT_EQ(value, json::parse(c.text));
    }
}

TEST(Md5AndHex, KnownDigestsAndBothAlphabets) {
    unsigned char digest[16];
    md5Sum(reinterpret_cast<const unsigned char*>(""), 0, digest);
    char hex[33] = {};
    bin2hex(hex, digest, 16, "0123456789abcdef");
    EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
    md5Sum(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
    bin2hex(hex, digest, 16, "0123456789ABCDEF");
    EXPECT_STREQ(hex, "900150983CD24FB0D6963F7D28E17F72");

    const unsigned char bytes[] = {0x0F, 0xA0};
    char out[6];
    std::memset(out, '#', sizeof out);
    bin2hex(out, bytes, 2, "0123456789ABCDEF");
    EXPECT_EQ(std::string(out, 6), "0FA0##");
    bin2hex(out, bytes, 2, "0123456789abcdef");
    EXPECT_EQ(std::string(out, 6), "0fa0##");
    bin2hex(out, bytes, 0, "0123456789abcdef");
    EXPECT_EQ(std::string(out, 6), "0fa0##");
}

TEST(WriteFile, NamesByContentOwnerOnly) {
    brenvik_test::TempDir dir;
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nabc\n";
    const std::string expected = (dir.path() / "A22C2C7C39565140AE0E2D943D4FE6C0").string();

    // A file that was left readable by others is tightened on rewrite.
    ASSERT_TRUE(brenvik_test::write_text(expected, "old and longer contents"));
    ::chmod(expected.c_str(), 0644);

    std::string path = "untouched";
    ASSERT_TRUE(write_file(path, dir.path().string(), pem.data(), pem.size()));
    EXPECT_EQ(path, expected);
    EXPECT_EQ(brenvik_test::read_file(path), pem);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Same contents, same file.
    std::string again;
    ASSERT_TRUE(write_file(again, dir.path().string(), pem.data(), pem.size()));
    EXPECT_EQ(again, path);
}

TEST(WriteFile, FailuresLeaveOutPathAndNoFile) {
    brenvik_test::TempDir dir;
    const std::string data = "secret";
    std::string path = "untouched";
    EXPECT_FALSE(write_file(path, (dir.path() / "missing").string(), data.data(), data.size()));
    EXPECT_EQ(path, "untouched");

    // A link planted under the file's name is not followed.
    unsigned char digest[16];
    char name[33] = {};
    md5Sum(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    bin2hex(name, digest, 16, "0123456789ABCDEF");
    const fs::path victim = dir.path() / "victim";
    ASSERT_TRUE(brenvik_test::write_text(victim, "keep me"));
    fs::create_symlink(victim, dir.path() / name);
    EXPECT_FALSE(write_file(path, dir.path().string(), data.data(), data.size()));
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(brenvik_test::read_file(victim), "keep me");
}

TEST(WriteFile, ShortWriteRemovesThePartialFile) {
    brenvik_test::TempDir dir;
    const std::string data(4096, 'k');
    // The file size limit cuts the write short; done in a child so the limit
    // stays there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string path = "untouched";
        const bool ok = write_file(path, dir.path().string(), data.data(), data.size());
        ::_exit(!ok && path == "untouched" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace

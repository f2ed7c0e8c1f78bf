#include "daemon/proxy_env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

using namespace BrenvikDaemon::proxy_env;

namespace {

Snapshot with_proxy(std::string no_proxy = "") {
    return Snapshot{"http://plain.proxy:3128", "http://tls.proxy:3129", "", std::move(no_proxy)};
}

}  // namespace

TEST(ProxyEnv, SnapshotPrefersNonEmptyLowerCase) {
    setenv("http_proxy", "", 1);
    setenv("HTTP_PROXY", "http://upper:1", 1);
    setenv("https_proxy", "http://lower:2", 1);
    setenv("HTTPS_PROXY", "http://upper:2", 1);
    unsetenv("all_proxy");
    unsetenv("ALL_PROXY");
    unsetenv("no_proxy");
    setenv("NO_PROXY", " .corp ", 1);
    Snapshot snap = load_snapshot();
    EXPECT_EQ(snap.http_proxy, "http://upper:1");
    EXPECT_EQ(snap.https_proxy, "http://lower:2");
    EXPECT_EQ(snap.all_proxy, "");
    EXPECT_EQ(snap.no_proxy, " .corp ");  // stored untrimmed
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "NO_PROXY"}) {
        unsetenv(name);
    }
}

TEST(ProxyEnv, BypassRules) {
    const struct {
        const char* no_proxy;
        const char* host;
        bool bypass;
    } kCases[] = {
        {"", "", true},
        {"", "  ", true},
        {"", "localhost", true},
        {"", "LocalHost", true},
        {"", "::1", true},
        {"", "[::1]", true},
        {"", "10.1.2.3", true},
        {"", "127.0.0.1", true},
        {"", "172.16.0.5", true},
        {"", "172.31.255.1", true},
        {"", "192.168.1.20", true},
        {"", "169.254.10.10", true},
        {"", " 10.0.0.1\n", true},
        {"", "172.15.0.1", false},
        {"", "172.32.0.1", false},
        {"", "8.8.8.8", false},
        {"", "fe80::1", true},
        {"", "[fe80::1]", true},
        {"", "fd12:3456::1", true},
        {"", "[FC00::1]", true},
        {"", "2001:db8::1", false},
        // Names that merely look like private addresses follow the proxy.
        {"", "fd-api.example.com", false},
        {"", "fcloud.example.com", false},
        {"", "fe80.example.com", false},
        {"", "10.1.2.3.example.net", false},
        {"", "192.168.1.1.nip.io", false},
        {"", "example.com", false},
        // no_proxy
        {".corp", "corp", true},
        {".corp", "build.corp", true},
        {".corp", "BUILD.CORP", true},
        {"corp", "build.corp", true},
        {".corp", "mycorp", false},
        {"*", "example.com", true},
        {"a, b;c", "b", true},
        {"a, b;c", "x.c", true},
        {"a, b;c", "d", false},
        {"example.com:8080", "example.com", false},
        {"203.0.113.0/24", "203.0.113.0", true},
        {"203.0.113.0/24", "203.0.113.7", false},
        {"., /, ;;", "example.com", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("no_proxy='") + c.no_proxy + "' host='" + c.host + "'");
        EXPECT_EQ(bypasses_proxy(with_proxy(c.no_proxy), c.host), c.bypass);
        EXPECT_EQ(resolve(with_proxy(c.no_proxy), c.host, false).has_value(), !c.bypass);
    }
}

TEST(ProxyEnv, ChoosesProxyBySchemeThenAllProxy) {
    auto plain = resolve(with_proxy(), "example.com", false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "plain.proxy");
    EXPECT_EQ(plain->port, "3128");
    auto tls = resolve(with_proxy(), "example.com", true);
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->host, "tls.proxy");

    Snapshot only_all{"", "", "socks5://all.proxy:1080", ""};
    for (bool use_tls : {false, true}) {
        auto endpoint = resolve(only_all, "example.com", use_tls);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(endpoint->host, "all.proxy");
        EXPECT_EQ(endpoint->port, "1080");
    }
    EXPECT_FALSE(resolve(Snapshot{}, "example.com", true));
}

TEST(ProxyEnv, ProxyUrlParsing) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* credentials;
        const char* paho;
        bool warns;  // the unparseable-url warning, once per resolve
    } kCases[] = {
        {"http://user:p%40ss@proxy.example:8080/some/path", true, "proxy.example", "8080",
         "user:p%40ss", "user:p%40ss@proxy.example:8080", false},
        {"  proxy.example:3128 \n", true, "proxy.example", "3128", "", "proxy.example:3128", false},
        {"http://[2001:db8::1]:3128", true, "[2001:db8::1]", "3128", "", "[2001:db8::1]:3128", false},
        {"http://proxy.example", false, "", "", "", "", true},
        {"http://user:secret@proxy.example/", false, "", "", "", "", true},
        {"http://proxy.example:80a", false, "", "", "", "", false},
        {"http://:8080", false, "", "", "", "", false},
        {"http://proxy.example:", false, "", "", "", "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        Snapshot snap{c.url, c.url, "", ""};
        brenvik_test::LogCapture log;
        auto endpoint = resolve(snap, "example.com", false);
        ASSERT_EQ(endpoint.has_value(), c.ok);
        auto paho = paho_proxy(snap, "example.com", true);
        ASSERT_EQ(paho.has_value(), c.ok);
        if (c.warns) {
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>(
                          2, "proxy_env: ignoring unparseable proxy url (need explicit host:port)"));
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        if (!c.ok) continue;
        EXPECT_EQ(endpoint->host, c.host);
        EXPECT_EQ(endpoint->port, c.port);
        EXPECT_EQ(endpoint->credentials, c.credentials);
        EXPECT_EQ(*paho, c.paho);
    }
}

TEST(ProxyEnv, SanitizeRemovesProxyVariablesButKeepsNoProxy) {
    setenv("HTTPS_PROXY", "http://p:1", 1);
    setenv("all_proxy", "http://p:2", 1);
    setenv("no_proxy", "corp", 1);
    sanitize_process_env();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    EXPECT_STREQ(std::getenv("no_proxy"), "corp");
    unsetenv("no_proxy");
}

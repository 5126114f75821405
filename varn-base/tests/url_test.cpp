#include <gtest/gtest.h>

#include "varn_base/url.hpp"

namespace {

using namespace varn_base;

struct Case {
    const char* input;
    const char* serialized;  // nullptr: the parse fails
    url::HostKind kind;
    const char* host;
};

TEST(Url, ParsesAndSerialisesLikeTheUrlStandard) {
    using K = url::HostKind;
    const Case cases[] = {
        {"https://Example.COM/a/./b/../c?q=1#f", "https://example.com/a/c?q=1#f", K::Domain, "example.com"},
        {"https://example.com:443/", "https://example.com/", K::Domain, "example.com"},
        {"https://example.com:8443", "https://example.com:8443/", K::Domain, "example.com"},
        {"http://example.com:80/x", "http://example.com/x", K::Domain, "example.com"},
        {"HTTPS://user:pw@host.test/", "https://user:pw@host.test/", K::Domain, "host.test"},
        {"https://0x7f.1/", "https://127.0.0.1/", K::Ipv4, "127.0.0.1"},
        {"https://192.168.0.257/", nullptr, K::None, ""},
        {"http://2130706433/", "http://127.0.0.1/", K::Ipv4, "127.0.0.1"},
        {"https://[::1]:8080/p", "https://[::1]:8080/p", K::Ipv6, "[::1]"},
        {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", K::Ipv6, "[2001:db8::1:0:0:1]"},
        {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/", K::Ipv6, "[::ffff:102:304]"},
        {"https://[1::2::3]/", nullptr, K::None, ""},
        {"https://bücher.example/", "https://xn--bcher-kva.example/", K::Domain, "xn--bcher-kva.example"},
        {"varn://Host.Example:9000/repo", "varn://Host.Example:9000/repo", K::Opaque, "Host.Example"},
        {"wyvs://10.0.0.1/x", "wyvs://10.0.0.1/x", K::Opaque, "10.0.0.1"},
        {"grpc://[::1]:50051", "grpc://[::1]:50051", K::Ipv6, "[::1]"},
        {"mailto:someone@example.com", "mailto:someone@example.com", K::None, ""},
        {"https://", nullptr, K::None, ""},
        {"https://exa mple.com/", nullptr, K::None, ""},
        {"https://example.com:99999/", nullptr, K::None, ""},
        {"https://example.com:12a/", nullptr, K::None, ""},
        {"not a url", nullptr, K::None, ""},
        {"example.com", nullptr, K::None, ""},
        {"", nullptr, K::None, ""},
        {"  https://example.com/\t ", "https://example.com/", K::Domain, "example.com"},
        {"https://example.com/a b", "https://example.com/a%20b", K::Domain, "example.com"},
    };
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        if (!c.serialized) {
            EXPECT_FALSE(u.has_value()) << c.input;
            continue;
        }
        ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error().to_string();
        EXPECT_EQ(u->serialize(), c.serialized) << c.input;
        EXPECT_EQ(u->host_kind, c.kind) << c.input;
        EXPECT_EQ(u->host, c.host) << c.input;
    }
}

TEST(Url, DomainIsOnlyForNamesAndDefaultPortsAreKnown) {
    auto a = url::parse("https://auth.example.com/login");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->domain(), "auth.example.com");
    EXPECT_EQ(a->port_or_known_default(), 443);
    auto ip = url::parse("https://10.1.2.3/");
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ip->domain().has_value());
    auto v6 = url::parse("https://[::1]/");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->domain().has_value());
    auto opaque = url::parse("varn://Mixed.Case/");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->domain(), "Mixed.Case");
    EXPECT_FALSE(opaque->port_or_known_default().has_value());
}

}  // namespace

/*
 * Checks URL parsing, writing and the secure-address rule through tables of inputs and expected
 * results. Most cases compare the written form with an exact string, so one row covers splitting,
 * normalising and encoding together. A separate test looks at the single fields of a parsed URL,
 * which the written form alone would not tell apart. The tests share no state and can run in any
 * order.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace net {
namespace {

struct SecureCase {
    const char* url;
    bool allow_plain_http;
    bool secure;
};

TEST(IsSecureUrl, FollowsTheOneRuleForEveryAddress) {
    const SecureCase cases[] = {
        {"https://api.example.com", false, true},
        {"https://api.example.com/prefix/", false, true},
        {"HTTPS://API.EXAMPLE.COM/", false, true},  // scheme and host in capitals
        {"https://example.com:8443/x?y#z", false, true},
        {"https://127.0.0.1:9000", false, true},
        // plain http: only with the flag, only to the three loopback spellings
        {"http://localhost:8080", false, false},
        {"http://localhost:8080", true, true},
        {"http://LocalHost/", true, true},
        {"http://127.0.0.1", true, true},
        {"http://[::1]:3000/", true, true},
        {"http://[0:0:0:0:0:0:0:1]/", true, true},  // parsed, then written as [::1]
        {"http://127.1/", true, true},              // WHATWG reads 127.1 as 127.0.0.1
        {"http://0x7f.0.0.1/", true, true},
        {"http://example.com", true, false},
        {"http://localhost.evil.com/", true, false},
        {"http://localhost./", true, false},
        {"http://127.0.0.2/", true, false},
        // credentials
        {"https://user@example.com/", false, false},
        {"https://user:pw@example.com/", false, false},
        {"https://:pw@example.com/", false, false},
        {"https://@example.com/", false, true},  // empty user name and password
        {"http://user@localhost/", true, false},
        // other schemes and unparsable text
        {"ftp://example.com/", true, false},
        {"file:///etc/passwd", true, false},
        {"javascript:alert(1)", true, false},
        {"tovrin-launcher://open", true, false},
        {"", false, false},
        {"example.com", false, false},
        {"https://", false, false},
        {"https:///path", false, true},  // the slashes are skipped: host "path"
        {"https://exa mple.com/", false, false},
        {"https://example.com:99999/", false, false},
        {"https://example.com:12ab/", false, false},
        {"https://[::1/", false, false},
        {"https://1.2.3.4.5/", false, false},
        {"https://256.0.0.1/", false, false},
        {"https://bücher.example/", false, false},  // internationalised hosts are refused
        // WHATWG leniency: slashes, backslashes, surrounding blanks, tabs inside
        {"https:example.com", false, true},
        {"https:\\\\example.com\\a", false, true},
        {"  https://example.com/  ", false, true},
        {"ht\ttps://exa\nmple.com/", false, true},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all wrong rows. The
    // message adds the flag because the same address appears with both values.
    for (const auto& c : cases) {
        EXPECT_EQ(is_secure_url(c.url, c.allow_plain_http), c.secure)
            << c.url << " allow_plain_http=" << c.allow_plain_http;
    }
}

struct ParseCase {
    const char* input;
    const char* href;  // nullptr: does not parse
};

TEST(ParseUrl, WritesTheWhatwgForm) {
    // Some rows sit on a limit: 4294967295 is the largest one-part IPv4 address and the next
    // number is refused. Others pin the order of steps: "%41" in a host is decoded to a letter,
    // while "%25" decodes to a "%", which no host may hold.
    const ParseCase cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"http://example.com:80/", "http://example.com/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"https://example.com:8080", "https://example.com:8080/"},
        {"https://example.com:/x", "https://example.com/x"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c"},
        {"https://example.com/a/%2e/b/%2E%2e/c", "https://example.com/a/c"},
        {"https://example.com/a/..", "https://example.com/"},
        {"https://example.com/../../x", "https://example.com/x"},
        {"https://example.com\\a\\b", "https://example.com/a/b"},
        {"https://example.com/a b/\"q\"/{x}", "https://example.com/a%20b/%22q%22/%7Bx%7D"},
        {"https://example.com/%zz", "https://example.com/%zz"},
        {"https://example.com/?a b'c", "https://example.com/?a%20b%27c"},
        {"https://example.com/#a b", "https://example.com/#a%20b"},
        {"https://example.com?q", "https://example.com/?q"},
        {"https://u:p@example.com/", "https://u:p@example.com/"},
        {"https://a@b@example.com/", "https://a%40b@example.com/"},
        {"https://0x7F.1/", "https://127.0.0.1/"},
        {"https://010.0.0.1/", "https://8.0.0.1/"},
        {"https://4294967295/", "https://255.255.255.255/"},
        {"https://4294967296/", nullptr},
        {"https://1..2/", nullptr},
        {"https://example.1/", nullptr},  // ends in a number that is no IPv4 address
        {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"https://[1::2::3]/", nullptr},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://ex%25ample.com/", nullptr},
        {"https://user@/", nullptr},
        {"mailto:x@example.com", nullptr},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        if (c.href == nullptr) {
            // The text after << is evaluated only when the check fails, that is when `url` holds a
            // value, so the dereference is valid.
            EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->serialize();
        } else {
            // ASSERT stops the whole test here, because the next line dereferences `url`. Rows
            // after a failing one are then not run.
            ASSERT_TRUE(url.has_value()) << c.input;
            EXPECT_EQ(url->serialize(), c.href) << c.input;
        }
    }
}

TEST(ParseUrl, KeepsPartsApart) {
    auto url = parse_url("https://example.com:8443/prefix/?k=v#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(8443));
    EXPECT_EQ(url->port_or_default(), 8443);
    // The slash after "prefix" leaves an empty last segment; without it the URL would be written
    // back as "/prefix".
    EXPECT_EQ(url->path, (std::vector<std::string>{"prefix", ""}));
    EXPECT_EQ(url->query, std::optional<std::string>("k=v"));
    EXPECT_EQ(url->fragment, std::optional<std::string>("top"));
    // No port is stored for this URL, so the 80 comes from the scheme.
    EXPECT_EQ(parse_url("http://h/")->port_or_default(), 80);
    EXPECT_EQ(parse_url("https://h")->path, (std::vector<std::string>{""}));
}

// The expected strings show where these URLs differ from http ones: the host keeps its capitals, a
// missing path stays missing, and text after the colon without a slash is kept as an opaque path.
// The https row shows that such input still gets the http rules.
TEST(ParseAnyUrl, ParsesOtherSchemesAsNonSpecialUrls) {
    struct Case {
        const char* input;
        const char* href;  // null: refused
    };
    // The literal with \x01 is split in two because a hex escape takes in as many hex digits as
    // follow, and "b" is one of them.
    const Case cases[] = {
        {"tovrin-launcher://game/foo", "tovrin-launcher://game/foo"},
        {"TOVRIN-LAUNCHER://Game/Foo", "tovrin-launcher://Game/Foo"},
        {"tovrin-launcher:open?x=1#top", "tovrin-launcher:open?x=1#top"},
        {"tovrin-launcher://h/a b?q r#f g", "tovrin-launcher://h/a%20b?q%20r#f%20g"},
        {"tovrin-launcher://h/a/../b/./c", "tovrin-launcher://h/b/c"},
        {"tovrin-launcher://u:p@h:99/x", "tovrin-launcher://u:p@h:99/x"},
        {"tovrin-launcher://h", "tovrin-launcher://h"},
        {"tovrin-launcher:", "tovrin-launcher:"},
        {"tovrin-launcher:/a/b", "tovrin-launcher:/a/b"},
        {"tovrin-launcher:a\x01"
         "b",
         "tovrin-launcher:a%01b"},
        {"  tovrin-launcher://h/\tx  ", "tovrin-launcher://h/x"},
        {"HTTPS://Example.COM", "https://example.com/"},
        {"tovrin-launcher://h:99999/", nullptr},
        {"tovrin-launcher://a b/", nullptr},
        {"tovrin-launcher://h<i/", nullptr},
        {"file:///etc/passwd", nullptr},
        {"1abc:x", nullptr},
        {"no-colon", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto url = parse_any_url(c.input);
        if (c.href == nullptr) {
            EXPECT_FALSE(url.has_value()) << c.input << " -> " << url->href;
        } else {
            ASSERT_TRUE(url.has_value()) << c.input;
            EXPECT_EQ(url->href, c.href) << c.input;
        }
    }
    // The table compares only `href`, so the lowered `scheme` field is checked on its own.
    EXPECT_EQ(parse_any_url("Tovrin-Launcher:x")->scheme, "tovrin-launcher");
}

}  // namespace
}  // namespace net

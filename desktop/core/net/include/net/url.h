// net::Url: parsing and writing of http and https URLs by the WHATWG URL rules (and of other
// schemes as non-special URLs), and the one
// rule by which the launcher decides whether an address may be contacted (`is_secure_url`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// A parsed http or https URL, every part already in its serialised (percent-encoded) form.
struct Url {
    std::string scheme;    // "http" or "https"
    std::string username;  // empty when none
    std::string password;  // empty when none
    std::string host;      // lower-case domain, dotted IPv4, or bracketed IPv6 such as "[::1]"
    std::optional<std::uint16_t> port;    // absent when it is the scheme's default port
    std::vector<std::string> path;        // segments; "https://h" and "https://h/" both hold {""}
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    // The scheme's default port when none is given: 443 for https, 80 for http.
    std::uint16_t port_or_default() const;
    // The URL as text (the WHATWG "href").
    std::string serialize() const;

    bool operator==(const Url&) const = default;
};

// Parses `text` as an absolute URL. Only the schemes http and https are accepted; anything
// else, and anything the WHATWG parser refuses, gives nothing. Hosts must be ASCII (an
// internationalised host is refused rather than converted).
std::optional<Url> parse_url(std::string_view text);

// A URL of any scheme, kept as its scheme and its serialised form. http and https are parsed as
// by parse_url; other schemes by the WHATWG rules for non-special URLs (an opaque host when
// "//" follows the scheme, else a path or an opaque path). The other special schemes (file,
// ftp, ws, wss) are not parsed and give nothing.
struct AnyUrl {
    std::string scheme;  // lower case
    std::string href;    // the serialised URL
    bool operator==(const AnyUrl&) const = default;
};
std::optional<AnyUrl> parse_any_url(std::string_view text);

// The bytes of `text` with every "%XX" of two hex digits decoded; other "%" stay.
std::string percent_decode(std::string_view text);

// True when `text` parses, carries no user name and no password, has a host, and its scheme is
// https, or http when `allow_plain_http` is set and the host is exactly "localhost",
// "127.0.0.1" or "[::1]".
bool is_secure_url(std::string_view text, bool allow_plain_http);
bool is_secure_url(const Url& url, bool allow_plain_http);

}  // namespace net

// Parsing and writing of http and https URLs by the WHATWG rules, and the secure-address rule.
#include "net/url.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "net/encoding.h"

namespace net {
namespace {

using ascii::hex_value;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex_digit;

// Leading and trailing C0 controls and spaces go; tabs and newlines go from anywhere.
std::string preprocess(std::string_view text) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there, pass the
    // comparison, and be trimmed off as if it were a space.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // An inner space is kept, so parse_host refuses it and parse_path encodes it.
        if (c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Decodes in one pass and does not look at its output again: "%41" gives 4 * 16 + 1 = 65, "A",
// while "%2541" gives "%41". A "%" without two hex digits after it is copied as it stands, so
// decoding cannot fail.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
            is_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// ---- IPv4 ----

// One part of an IPv4 address in decimal, octal (leading 0) or hex (leading 0x).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // This is what makes parse_ipv4 refuse "1..2", whose middle part is empty.
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // Only a bare "0x" gets here, since the octal branch needs two characters and removes one. It
    // counts as zero.
    if (part.empty()) {
        return 0;
    }
    constexpr std::uint64_t too_big = std::uint64_t{1} << 40;  // far above any valid part
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = 0;
        if (radix == 16 && is_hex_digit(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            // A digit outside the radix refuses the part: "09" is taken as octal because of its
            // leading zero, and 9 is no octal digit.
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap keeps a long digit string from wrapping round to a small, valid-looking value.
        // One step makes at most 2^40 * 16 + 15, which fits 64 bits, and the capped value still
        // fails the range checks in parse_ipv4.
        if (value > too_big) {
            value = too_big;
        }
    }
    return value;
}

// The result has at least one part, even for empty text, so callers may use back() unchecked.
// Neighbouring dots give empty parts: "1..2" becomes "1", "", "2". The parts are views into `text`
// and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether parse_host must read a name as IPv4. Only the last part counts, after one
// trailing dot is dropped, so "example.1" is a number case and "1.example" is not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Digits alone are enough, even when they make no valid number: "1.09" still goes to
    // parse_ipv4 and is refused there instead of passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return parse_ipv4_number(last).has_value();
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto n = parse_ipv4_number(parts[i]);
        if (!n) {
            return std::nullopt;
        }
        numbers[i] = *n;
    }
    const std::size_t count = parts.size();
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // With `count` parts the last one covers 5 - count bytes: below 2^8 for four parts, below 2^32
    // for one. So "4294967295" is accepted and "4294967296" refused.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return std::nullopt;
    }
    // For "127.1" this starts at 1 and adds 127 << 24, giving 0x7F000001.
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
           "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // `piece` is the index of the next 16-bit piece to fill, and `compress` the index just after
    // the "::", if one was seen. Pieces are stored from the left as they are read; those after the
    // "::" move to the right end once the text is used up.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : -1; };

    // A leading colon is valid only as part of "::". The zero piece it stands for is counted at
    // once, so "::1" goes on with piece 1 and compress 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) {
            return std::nullopt;
        }
        // The colon after a piece is consumed further down, so one met here is the second of a
        // "::". Only one is allowed, as two would leave the length of each gap open.
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read belong to an IPv4 tail and were taken as hex, so step back and
            // read them again as decimal. The tail fills two pieces, hence the limit of 6 on
            // `piece`.
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) {
                    return std::nullopt;
                }
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // Another digit after a zero: "01" is refused here, whereas
                        // parse_ipv4_number takes a leading zero as octal.
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                // Two decimal numbers share a piece, the first in the high byte: 192 and 168 give
                // 0xC0 * 0x100 + 0xA8 = 0xC0A8. The index moves on after the second and the
                // fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end is refused, as in "1:". In "1::" another colon follows,
            // which the next round takes as the compression.
            if (at(p) == -1) {
                return std::nullopt;
            }
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces read after "::" to the end, last one first, and the zeros they trade places
    // with form the gap. For "::1", piece is 2 and compress 1, so one swap takes address[1] to
    // address[7]. Without a "::" exactly eight pieces are required.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// Writes one fixed spelling per address, brackets included, which lets is_secure_url compare hosts
// as plain strings.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best_start = 8;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        // Starting from length 1 leaves a lone zero piece written as "0", and the strict
        // comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (i == best_start) {
            // The piece before the run has already written its own colon, so one more completes
            // the "::". At index 0 there is no such piece and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        std::uint16_t v = address[i];
        // The body runs at least once, so a zero piece outside the run gives "0" and not empty
        // text.
        do {
            piece.insert(piece.begin(), digits[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += piece;
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

// ---- host ----

bool is_forbidden_domain_byte(unsigned char c) {
    // The check runs on decoded text, so a "%" found here is either a broken escape or a decoded
    // "%25", and both are refused.
    if (c <= 0x20 || c == 0x7F || c == '%') {
        return true;
    }
    return std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    // Decoding comes before the checks, so an escaped character meets the same rules as a plain
    // one: "ex%41mple.com" becomes "example.com", and an escaped "/" is refused.
    std::string domain = percent_decode(input);
    std::string host;
    host.reserve(domain.size());
    for (char c : domain) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            return std::nullopt;  // internationalised names are not converted
        }
        if (is_forbidden_domain_byte(byte)) {
            return std::nullopt;
        }
        host.push_back(ascii::to_lower(c));
    }
    if (host.empty()) {
        return std::nullopt;
    }
    if (ends_in_a_number(host)) {
        return parse_ipv4(host);
    }
    return host;
}

// ---- path ----

bool is_single_dot(std::string_view s) {
    return s == "." || ascii::equals_ignore_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || ascii::equals_ignore_case(s, ".%2e") ||
           ascii::equals_ignore_case(s, "%2e.") || ascii::equals_ignore_case(s, "%2e%2e");
}

// A URL's path, dot segments resolved. In a special URL "\\" separates segments as "/" does;
// a non-special URL's path may be empty.
std::vector<std::string> parse_path(std::string_view input, bool special) {
    const auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    std::vector<std::string> path;
    if (!special && input.empty()) {
        return path;
    }
    // The leading separator opens the first segment and does not end an empty one. In a special
    // URL empty input still runs the loop once and gives one empty segment, which serialize()
    // writes as "/".
    if (!input.empty() && is_separator(input.front())) {
        input.remove_prefix(1);
    }
    std::string buffer;
    for (std::size_t i = 0;; ++i) {
        bool at_end = i == input.size();
        if (at_end || is_separator(input[i])) {
            // The buffer is tested after encoding, which is why the dot helpers also know the
            // "%2e" spellings. A ".." with nothing left to remove is ignored, so "/../../x" gives
            // "x".
            if (is_double_dot(buffer)) {
                if (!path.empty()) {
                    path.pop_back();
                }
                // A dot segment at the very end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." becomes "/a/".
                if (at_end) {
                    path.emplace_back();
                }
            } else if (is_single_dot(buffer)) {
                if (at_end) {
                    path.emplace_back();
                }
            } else {
                path.push_back(buffer);
            }
            buffer.clear();
            if (at_end) {
                return path;
            }
            continue;
        }
        percent_encode_into(buffer, input.substr(i, 1), EncodeSet::path);
    }
}

// The digits of a port into `port` (none for no digits or the default port); false when they
// are no port.
bool parse_port(std::string_view text, std::optional<std::uint16_t> default_port,
                std::optional<std::uint16_t>& port) {
    port.reset();
    if (text.empty()) {
        return true;
    }
    const auto value = ascii::parse_unsigned(text);
    if (!value || *value > 65535) {
        return false;
    }
    // Comparing values and not text means "0443" on https also counts as the default and is
    // dropped. With no default port given, the two never compare equal and the number is kept.
    if (*value != default_port) {
        port = static_cast<std::uint16_t>(*value);
    }
    return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https") {
        return 443;
    }
    if (scheme == "http") {
        return 80;
    }
    return std::nullopt;
}

// Takes "scheme:" off the front of `rest`; the scheme in lower case, or none.
std::optional<std::string> take_scheme(std::string_view& rest) {
    if (rest.empty() || !is_alpha(rest.front())) {
        return std::nullopt;
    }
    std::size_t colon = 0;
    while (colon < rest.size() &&
           (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
            rest[colon] == '-' || rest[colon] == '.')) {
        ++colon;
    }
    if (colon == rest.size() || rest[colon] != ':') {
        return std::nullopt;
    }
    std::string scheme;
    for (char c : rest.substr(0, colon)) {
        scheme.push_back(ascii::to_lower(c));
    }
    rest.remove_prefix(colon + 1);
    return scheme;
}

// An authority split into its encoded credentials, its host text and its port text.
struct Authority {
    std::string username;
    std::string password;
    // Host and port are views into the text given to split_authority, so that text must outlive
    // this struct. The credentials are copies, since encoding may change them.
    std::string_view host;
    std::optional<std::string_view> port;
};

Authority split_authority(std::string_view authority) {
    Authority out;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t password_colon = userinfo.find(':');
        percent_encode_into(out.username, userinfo.substr(0, password_colon), EncodeSet::userinfo);
        if (password_colon != std::string_view::npos) {
            percent_encode_into(out.password, userinfo.substr(password_colon + 1),
                                EncodeSet::userinfo);
        }
        authority.remove_prefix(at + 1);
    }
    // A ":" inside brackets belongs to an IPv6 address.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') {
            in_brackets = true;
        } else if (authority[i] == ']') {
            in_brackets = false;
        } else if (authority[i] == ':' && !in_brackets) {
            out.host = authority.substr(0, i);
            out.port = authority.substr(i + 1);
            return out;
        }
    }
    out.host = authority;
    return out;
}

}  // namespace

// Gives 0 when no port is set and the scheme is neither http nor https.
std::uint16_t Url::port_or_default() const {
    return port ? *port : default_port(scheme).value_or(0);
}

// Joins the parts as they are, because parse_url has already encoded them. An optional query or
// fragment that is present but empty still writes its "?" or "#", while default ports were dropped
// on parsing.
std::string Url::serialize() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ":" + password;
        }
        out += "@";
    }
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    for (const auto& segment : path) {
        out += "/" + segment;
    }
    if (query) {
        out += "?" + *query;
    }
    if (fragment) {
        out += "#" + *fragment;
    }
    return out;
}

// Cuts the text from the front, scheme then authority, and then from the back, fragment then
// query, so that what remains is the path. A failure in scheme, host or port gives no URL at all.
std::optional<Url> parse_url(std::string_view raw) {
    // `rest`, `authority` and the views in `parts` point into this string, so it has to live until
    // the function returns.
    const std::string text = preprocess(raw);
    std::string_view rest = text;

    auto scheme = take_scheme(rest);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::nullopt;
    }
    Url url;
    url.scheme = std::move(*scheme);

    // Special schemes ignore any run of slashes and backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }

    // Authority: up to the first "/", "\", "?" or "#".
    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    Authority parts = split_authority(authority);
    url.username = std::move(parts.username);
    url.password = std::move(parts.password);
    if (parts.host.empty()) {
        return std::nullopt;
    }
    auto host = parse_host(parts.host);
    if (!host) {
        return std::nullopt;
    }
    url.host = std::move(*host);
    if (parts.port) {
        if (!parse_port(*parts.port, default_port(url.scheme), url.port)) {
            return std::nullopt;
        }
    }

    // Path, query, fragment.
    std::size_t fragment_start = rest.find('#');
    // The fragment goes first, because a "?" after the "#" belongs to it: "/a#b?c" has the
    // fragment "b?c" and no query.
    if (fragment_start != std::string_view::npos) {
        url.fragment.emplace();
        percent_encode_into(*url.fragment, rest.substr(fragment_start + 1), EncodeSet::fragment);
        rest = rest.substr(0, fragment_start);
    }
    std::size_t query_start = rest.find('?');
    if (query_start != std::string_view::npos) {
        url.query.emplace();
        percent_encode_into(*url.query, rest.substr(query_start + 1), EncodeSet::special_query);
        rest = rest.substr(0, query_start);
    }
    url.path = parse_path(rest, true);
    return url;
}

namespace {

// An opaque host: any byte but the forbidden ones, percent-encoded; "[...]" is IPv6.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    // Input starting with "[" takes only the IPv6 branch of parse_host, so the domain rules are
    // not applied to it.
    if (!input.empty() && input.front() == '[') {
        return parse_host(input);
    }
    // Unlike in parse_host, "%" is allowed, nothing is decoded, letters keep their case, and an
    // empty host is accepted.
    for (char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ' ||
            std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::string out;
    percent_encode_into(out, input, EncodeSet::c0_control);
    return out;
}

}  // namespace

// Builds the normalised text in `href` piece by piece. http and https go through parse_url; other
// accepted schemes have a host part, a path starting with "/", or opaque text, depending on what
// follows the colon.
std::optional<AnyUrl> parse_any_url(std::string_view raw) {
    const std::string text = preprocess(raw);
    std::string_view rest = text;
    auto scheme = take_scheme(rest);
    if (!scheme) {
        return std::nullopt;
    }
    AnyUrl url;
    url.scheme = std::move(*scheme);
    if (url.scheme == "http" || url.scheme == "https") {
        auto special = parse_url(text);
        if (!special) {
            return std::nullopt;
        }
        url.href = special->serialize();
        return url;
    }
    // These are the other special schemes of the URL standard. The code below applies the
    // non-special rules, which would read them wrongly, so they are refused.
    if (url.scheme == "file" || url.scheme == "ftp" || url.scheme == "ws" || url.scheme == "wss") {
        return std::nullopt;
    }

    std::optional<std::string> fragment;
    // Fragment and query are cut off before the authority is looked for, so only "/" can end it
    // below. A backslash is no separator here, and parse_opaque_host refuses it.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment.emplace();
        percent_encode_into(*fragment, rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string> query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query.emplace();
        percent_encode_into(*query, rest.substr(mark + 1), EncodeSet::query);
        rest = rest.substr(0, mark);
    }

    const auto append_path = [&url](const std::vector<std::string>& path) {
        for (const auto& segment : path) {
            url.href += '/';
            url.href += segment;
        }
    };
    url.href = url.scheme;
    url.href += ':';
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t authority_end = rest.find('/');
        std::string_view authority = rest.substr(0, authority_end);
        rest = authority_end == std::string_view::npos ? std::string_view{}
                                                       : rest.substr(authority_end);
        Authority parts = split_authority(authority);
        auto host = parse_opaque_host(parts.host);
        if (!host) {
            return std::nullopt;
        }
        std::optional<std::uint16_t> port;
        if (parts.port && !parse_port(*parts.port, std::nullopt, port)) {
            return std::nullopt;
        }
        const bool has_userinfo = !parts.username.empty() || !parts.password.empty();
        if (host->empty() && (has_userinfo || port)) {
            return std::nullopt;
        }
        url.href += "//";
        if (has_userinfo) {
            url.href += parts.username;
            if (!parts.password.empty()) {
                url.href += ':';
                url.href += parts.password;
            }
            url.href += '@';
        }
        url.href += *host;
        if (port) {
            url.href += ':';
            url.href += std::to_string(*port);
        }
        append_path(parse_path(rest, false));
    } else if (rest.starts_with("/")) {
        const auto path = parse_path(rest, false);
        // Without a host, a path starting with an empty segment would read back as one.
        if (path.size() > 1 && path.front().empty()) {
            url.href += "/.";
        }
        append_path(path);
    } else {
        // An opaque path: dot segments stay as they are, and nothing is split at slashes.
        percent_encode_into(url.href, rest, EncodeSet::c0_control);
    }
    if (query) {
        url.href += '?';
        url.href += *query;
    }
    if (fragment) {
        url.href += '#';
        url.href += *fragment;
    }
    return url;
}

// Credentials refuse a URL whatever its scheme. The flag only widens the rule for http to the
// loopback hosts and has no effect on https; the port is not looked at.
bool is_secure_url(const Url& url, bool allow_plain_http) {
    if (!url.username.empty() || !url.password.empty() || url.host.empty()) {
        return false;
    }
    if (url.scheme == "https") {
        return true;
    }
    if (url.scheme == "http" && allow_plain_http) {
        // Exact comparison is enough for a parsed URL, as parse_host has lowered the case and
        // rewritten addresses: "127.1" and "[0:0:0:0:0:0:0:1]" match, while "localhost." does not.
        // A Url filled in by hand must use these spellings.
        return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]";
    }
    return false;
}

// Text that parse_url refuses counts as not secure, so callers need no separate check for it.
bool is_secure_url(std::string_view text, bool allow_plain_http) {
    auto url = parse_url(text);
    return url && is_secure_url(*url, allow_plain_http);
}

}  // namespace net

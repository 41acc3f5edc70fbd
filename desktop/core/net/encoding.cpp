// Percent-encoding of URL parts and form-encoding of query pairs.
#include "net/encoding.h"

#include <string_view>

#include "base/ascii.h"
#include "net/url.h"

namespace net {
namespace {

// The high four bits come first: 0xE9 gives 14 and 9, written as %E9.
void append_escaped(std::string& out, unsigned char byte) {
    out.push_back('%');
    out.push_back(ascii::upper_hex_digits[byte >> 4]);
    out.push_back(ascii::upper_hex_digits[byte & 0x0F]);
}

// Tells whether a byte must be escaped in the given part of a URL. Control bytes, DEL and
// everything outside ASCII are escaped in every set, so the lists below only name printable
// characters.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    auto one_of = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::fragment:
            return one_of(" \"<>`");
        case EncodeSet::query:
            return one_of(" \"#<>");
        case EncodeSet::special_query:
            return one_of(" \"#<>'");
        case EncodeSet::path:
            return one_of(" \"#<>?^`{}");
        case EncodeSet::userinfo:
            return one_of(" \"#<>?^`{}/:;=@[\\]|");
        // The one set that holds the percent sign: "%2F" in a segment becomes "%252F" and decodes
        // to the same text. The other sets leave existing escapes as they are.
        case EncodeSet::path_segment:
            return one_of(" \"#<>?^`{}/%\\");
    }
    return true;
}

}  // namespace

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            append_escaped(out, c);
        } else {
            out.push_back(ch);
        }
    }
}

std::string encode_path_segment(std::string_view segment) {
    // As whole segments these two mean the current and the parent folder when a path is resolved.
    // Longer names such as "..." or ".hidden" don't, and keep their dots.
    if (segment == ".") {
        return "%2E";
    }
    if (segment == "..") {
        return "%2E%2E";
    }
    std::string out;
    out.reserve(segment.size());
    percent_encode_into(out, segment, EncodeSet::path_segment);
    return out;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ascii::is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            // Since a space becomes a plus, a real plus has to be escaped, as %2B, to stay
            // distinct.
            out.push_back('+');
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

void append_query_pairs(Url& url, const QueryPairs& pairs) {
    // Leaves a missing query missing instead of turning it into an empty one.
    if (pairs.empty()) {
        return;
    }
    std::string query = url.query.value_or("");
    for (const auto& [key, value] : pairs) {
        // An existing query is kept as it stands: "keep=1" with the pair k, "v w" becomes
        // "keep=1&k=v+w".
        if (!query.empty()) {
            query.push_back('&');
        }
        query += form_urlencode(key);
        query.push_back('=');
        query += form_urlencode(value);
    }
    url.query = std::move(query);
}

}  // namespace net

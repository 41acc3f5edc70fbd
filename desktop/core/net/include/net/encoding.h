// Percent-encoding for URLs: the WHATWG encode sets used by the URL parser, one path segment
// as a request path carries it, and application/x-www-form-urlencoded query pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

struct Url;

// The WHATWG percent-encode sets, each a superset of the one before it where they nest.
enum class EncodeSet {
    c0_control,     // bytes below 0x20 and above 0x7E
    fragment,       // c0_control and space " < > `
    query,          // c0_control and space " # < >
    special_query,  // query and '
    path,           // query and ? ^ ` { }
    userinfo,       // path and / : ; = @ [ \ ] |
    path_segment,   // path and / % \ : one segment whose slashes never split it
};

// Appends `text` to `out`, writing every byte of `set` as %XX (upper-case hex).
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set);

// One path segment that can neither split into several segments nor be read as "." or ".."
// by anything that resolves the path: every byte of the path_segment set is encoded, and a
// segment that is exactly "." or ".." becomes "%2E" or "%2E%2E".
std::string encode_path_segment(std::string_view segment);

// application/x-www-form-urlencoded: letters, digits and *-._ stay, a space becomes "+",
// every other byte is written as %XX.
std::string form_urlencode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs, form-encoded and joined by "&", to the URL's query (after an "&" when it
// already has one). No pairs leave the URL as it is, without a "?".
void append_query_pairs(Url& url, const QueryPairs& pairs);

}  // namespace net

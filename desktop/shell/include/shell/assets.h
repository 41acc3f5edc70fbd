// The page's files embedded in the program, each one Brotli stream, and how a request of the
// web view is answered from them: the path rules (any address that names no file gets the start
// page), the media type and, for an HTML page, the policy header with the page's hash sources.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct HashSource {
    enum class Kind { script, style };
    Kind kind;
    std::string text;  // 'sha256-...'
    bool operator==(const HashSource&) const = default;
};

// One directive name to its sources, separated by single spaces.
using Policy = std::map<std::string, std::string, std::less<>>;

struct AssetTable {
    std::map<std::string, std::span<const unsigned char>, std::less<>> files;  // key: "/path"
    std::vector<HashSource> global_sources;
    std::map<std::string, std::vector<HashSource>, std::less<>> page_sources;

    // The plain bytes of `key` ("/" put in front when missing), or none when it is missing or
    // its stream does not decompress.
    std::optional<std::string> lookup(std::string_view key) const;
    // The global sources, then the page's own.
    std::vector<HashSource> sources_for(std::string_view page_key) const;
};

struct AssetResponse {
    std::string key;         // the file that answered
    std::string media_type;  // e.g. "text/html"
    std::string body;
    std::optional<std::string> policy;  // the Content-Security-Policy header of an HTML page
};

// The answer to a request for `path` (the URL's path, still percent-encoded); none only when
// even the start page is missing.
std::optional<AssetResponse> answer_request(const AssetTable& table, const Policy& policy,
                                            std::string_view path);

// The policy header of the page `key`: the policy with the page's hash sources added.
std::string policy_header(const AssetTable& table, const Policy& policy, std::string_view key);

std::string_view media_type_for(std::string_view key);

}  // namespace shell

/*
 * Answers page requests from a table of Brotli-compressed assets. A request path is trimmed,
 * percent-decoded and tried as a short list of candidate keys; the first one that is stored and
 * decompresses becomes the body, with its media type chosen by suffix. An answer whose key ends in
 * .html also carries a policy header, made by merging the table's global and per-page hash sources
 * into a copy of the base policy. The table and the base policy are only read, and no result is
 * cached, so each successful lookup decompresses again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "files/utf8.h"
#include "net/url.h"

namespace shell {
namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(stream.size());
    std::array<unsigned char, 4096> buffer{};
    const unsigned char* next_in = stream.data();
    std::size_t available_in = stream.size();
    // The decoder moves next_in and available_in forward itself, while the output buffer is
    // offered afresh on each pass. A full buffer simply leads to another pass.
    for (;;) {
        unsigned char* next_out = buffer.data();
        std::size_t available_out = buffer.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Append before looking at the result, because the call that reports success can also
        // deliver the last bytes.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes left over after the end of the stream make the whole asset invalid.
            return available_in == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
        }
        // Wanting more input when none is left means a truncated stream; without this test the
        // loop would never end.
        if (result == BROTLI_DECODER_RESULT_ERROR ||
            (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0)) {
            return std::nullopt;
        }
    }
}

void add_sources(Policy& policy, std::string_view directive,
                 const std::vector<std::string>& sources) {
    // Return before the lookup below, which would otherwise create an empty directive.
    if (sources.empty()) {
        return;
    }
    std::string& text = policy[std::string(directive)];
    bool has_self = false;
    // Compares whole space-separated tokens. For "'self' data:" the first token spans 0 to 6 and
    // the next starts at 7; the last token ends at size(), so start passes it and the loop stops.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        has_self = has_self || text.substr(start, end - start) == "'self'";
        start = end + 1;
    }
    auto append = [&](std::string_view source) {
        if (!text.empty()) {
            text += ' ';
        }
        text += source;
    };
    if (!has_self) {
        append("'self'");
    }
    for (const auto& source : sources) {
        append(source);
    }
}

}  // namespace

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    std::string full;
    if (!key.starts_with('/')) {
        full += '/';
    }
    full += key;
    const auto found = files.find(full);
    if (found == files.end()) {
        return std::nullopt;
    }
    return decompress(found->second);
}

// The key must match exactly, since no slash is added here as lookup does. Global sources come
// first and duplicates are kept.
std::vector<HashSource> AssetTable::sources_for(std::string_view page_key) const {
    std::vector<HashSource> out = global_sources;
    if (auto found = page_sources.find(page_key); found != page_sources.end()) {
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
    return out;
}

std::string policy_header(const AssetTable& table, const Policy& policy, std::string_view key) {
    Policy page = policy;
    std::vector<std::string> scripts;
    std::vector<std::string> styles;
    for (const HashSource& source : table.sources_for(key)) {
        (source.kind == HashSource::Kind::script ? scripts : styles).push_back(source.text);
    }
    add_sources(page, "script-src", scripts);
    add_sources(page, "style-src", styles);
    std::string header;
    for (const auto& [directive, sources] : page) {
        if (!header.empty()) {
            header += "; ";
        }
        header += directive + " " + sources;
    }
    return header;
}

std::string_view media_type_for(std::string_view key) {
    struct Type {
        std::string_view suffix;
        std::string_view media;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".ttf", "font/ttf"},      {".woff2", "font/woff2"},   {".txt", "text/plain"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
    };
    // The match is case-sensitive, so a key ending in ".PNG" gets the fallback type.
    for (const Type& type : types) {
        if (key.ends_with(type.suffix)) {
            return type.media;
        }
    }
    return "application/octet-stream";
}

std::optional<AssetResponse> answer_request(const AssetTable& table, const Policy& policy,
                                            std::string_view raw_path) {
    // Only one slash is dropped, and before decoding, so an encoded %2F at the end stays in the
    // path.
    if (raw_path.ends_with('/')) {
        raw_path.remove_suffix(1);
    }
    std::string path = core::utf8_lossy(net::percent_decode(raw_path));
    if (path.empty()) {
        path = "index.html";
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }
    // For "/library" this tries library, library.html, library/index.html and then index.html. A
    // stored asset that fails to decompress is passed over just like a missing one.
    for (const std::string& candidate :
         {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto body = table.lookup(candidate)) {
            AssetResponse response;
            response.key = '/';
            response.key += candidate;
            response.media_type = media_type_for(candidate);
            response.body = std::move(*body);
            if (candidate.ends_with(".html")) {
                response.policy = policy_header(table, policy, response.key);
            }
            return response;
        }
    }
    return std::nullopt;
}

}  // namespace shell

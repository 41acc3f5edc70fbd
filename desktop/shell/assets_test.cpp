/*
 * Runs the asset lookup, path fallback and policy building against a small table compressed on the
 * spot. The Table fixture holds a start page, a script, a font and one undecodable stream, plus a
 * base policy and a single global script hash. Headers are split back into directives by
 * parse_policy, so the checks do not depend on the order in which directives are written.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace shell {
namespace {

std::vector<unsigned char> compress(std::string_view plain) {
    // The encoder reads size as the room available and overwrites it with the length produced,
    // which the resize below then uses.
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
        reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

const std::string start_page = "<!doctype html><div id=\"app\"></div>";
// The explicit length of 8 keeps the embedded zero bytes; without it the string would end at the
// first one and be empty.
const std::string font = std::string("\0\1\0\0font", 8);
const std::string script_hash = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";

struct Table {
    std::vector<unsigned char> index = compress(start_page);
    std::vector<unsigned char> script = compress("console.log(1)");
    std::vector<unsigned char> ttf = compress(font);
    std::vector<unsigned char> broken = {0x1b, 0xff, 0xff, 0xff};
    AssetTable table;
    Policy policy = {{"default-src", "'none'"},
                     {"script-src", "'self'"},
                     {"style-src", "'self'"},
                     {"img-src", "'self' data: blob: https:"}};

    Table() {
        table.files = {{"/index.html", index},
                       {"/assets/index-x.js", script},
                       {"/fonts/bricolage.ttf", ttf},
                       {"/broken.css", broken}};
        table.global_sources = {{HashSource::Kind::script, script_hash}};
        // The start page has an entry with no sources of its own, so only the global hash can
        // reach its policy.
        table.page_sources = {{"/index.html", {}}};
    }
};

std::map<std::string, std::string> parse_policy(const std::string& header) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // After the last directive end is size(), so start becomes size() + 2 and the loop ends. An
    // empty header still yields one entry with an empty name.
    while (start <= header.size()) {
        std::size_t end = header.find("; ", start);
        if (end == std::string::npos) {
            end = header.size();
        }
        const std::string directive = header.substr(start, end - start);
        const std::size_t space = directive.find(' ');
        // Splits at the first space only, so a value such as "'self' data:" keeps its inner
        // spaces. A directive without a space becomes both name and value.
        out[directive.substr(0, space)] = directive.substr(space + 1);
        start = end + 2;
    }
    return out;
}

TEST(Assets, AnswersEveryPathByTheFallbackRules) {
    Table t;
    struct Case {
        const char* path;
        const char* key;
    };
    // "/index" is found by adding .html, and %2E decodes to a dot. "/broken.css" is stored but
    // does not decompress, so it ends at the start page, as do "/library" and the invalid UTF-8 in
    // "/%FF%FE", which match no key.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"index.html", "/index.html"},
        {"/index.html", "/index.html"},
        {"/library", "/index.html"},
        {"/index", "/index.html"},
        {"/fonts/bricolage.ttf", "/fonts/bricolage.ttf"},
        {"/fonts/bricolage.ttf/", "/fonts/bricolage.ttf"},
        {"/fonts/bricolage%2Ettf", "/fonts/bricolage.ttf"},
        {"/assets/index-x.js", "/assets/index-x.js"},
        {"/broken.css", "/index.html"},
        {"/%FF%FE", "/index.html"},
    };
    for (const Case& c : cases) {
        auto answer = answer_request(t.table, t.policy, c.path);
        ASSERT_TRUE(answer.has_value()) << c.path;
        EXPECT_EQ(answer->key, c.key) << c.path;
        EXPECT_EQ(answer->policy.has_value(), answer->key.ends_with(".html")) << c.path;
    }
    auto font_answer = answer_request(t.table, t.policy, "/fonts/bricolage.ttf");
    EXPECT_EQ(font_answer->body, font);
    EXPECT_EQ(font_answer->media_type, "font/ttf");
    EXPECT_EQ(answer_request(t.table, t.policy, "/")->body, start_page);
}

TEST(Assets, StartPagePolicyGainsTheScriptHashOnly) {
    Table t;
    auto answer = answer_request(t.table, t.policy, "/");
    ASSERT_TRUE(answer && answer->policy);
    const auto directives = parse_policy(*answer->policy);
    // An equal count shows that the hash was merged into the existing script-src rather than added
    // as a further directive.
    EXPECT_EQ(directives.size(), t.policy.size());
    EXPECT_EQ(directives.at("script-src"), "'self' " + script_hash);
    EXPECT_EQ(directives.at("style-src"), "'self'");
    EXPECT_EQ(directives.at("img-src"), "'self' data: blob: https:");

    // A policy without the directive gets one, with 'self' first.
    Policy bare = {{"default-src", "'none'"}};
    EXPECT_EQ(parse_policy(policy_header(t.table, bare, "/other.html")).at("script-src"),
              "'self' " + script_hash);
}

TEST(Assets, LookupPutsTheSlashInFrontAndRefusesBrokenStreams) {
    Table t;
    EXPECT_EQ(t.table.lookup("index.html"), start_page);
    EXPECT_EQ(t.table.lookup("/missing"), std::nullopt);
    EXPECT_EQ(t.table.lookup("/broken.css"), std::nullopt);
    // Both pages get just the global hash: the first has an empty list of its own, the second no
    // entry at all.
    EXPECT_EQ(t.table.sources_for("/index.html").size(), 1u);
    EXPECT_EQ(t.table.sources_for("/other.html").size(), 1u);
}

}  // namespace
}  // namespace shell

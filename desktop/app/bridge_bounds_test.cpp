// What a page may send through the command bridge, tried as a compromised page would: calls
// sent as whole message texts through the frame over a FakeHost, against the real plugins.
// Oversized and malformed calls are refused before they are read, with the reason; arguments
// of the wrong shape get the frame's answer; no refused call writes, creates or opens anything;
// and no failure text carries a page's megabytes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "files/fsutil.h"
#include "json/codec.h"
#include "launcher_fixture.h"
#include "shell/page_call.h"

namespace tovrin_launcher_lib {
namespace {

namespace fs = std::filesystem;

// Builds the whole message text as a page sends it. The identifier is escaped, but args_json goes
// in verbatim, so a case can pass broken or over-deep JSON. The columns in the expected answers
// count from this layout: another field, space or token length here moves them.
std::string message(std::string_view identifier, std::string_view args_json) {
    return fmt::format(R"({{"token":"token","identifier":{},"args":{}}})",
                       json::write(std::string(identifier)), args_json);
}

// Key and value both go through json::write, so a quote or a NUL in the value still gives
// well-formed JSON: text_arg("url", "x") yields {"url":"x"}.
std::string text_arg(std::string_view key, const std::string& value) {
    return fmt::format("{{{}:{}}}", json::write(std::string(key)), json::write(value));
}

// Brackets are balanced, nested(3) being [[[]]], so depth is the only thing wrong with the text.
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// One launcher with its own folders. The launcher is declared last, so it is destroyed first,
// while both folders still exist.
struct Started {
    DataHome home;
    core::testing::TempDir work;
    std::unique_ptr<Launcher> l;

    Started() {
        l = std::make_unique<Launcher>();
        EXPECT_TRUE(l->app->ready());
        // Stores a known theme, so that settings.json exists before the test reads it and a
        // changed setting shows up as anything but "dark".
        EXPECT_TRUE(
            shell::call(*l->app, "plugin:settings|set_settings", R"({"settings":{"theme":"dark"}})")
                .ok);
    }
    fs::path settings_file() const { return home.app_dir() / "settings.json"; }
};

TEST(BridgeBounds, RefusalsAnswerWithTheReasonAndChangeNothing) {
    const std::string long_text(1 << 20, 'a');
    struct Case {
        const char* name;
        // A function rather than a string, because the library cases need the path of the work
        // folder, which exists only once that case's launcher has been made.
        std::function<std::string(const Started&)> message;
        bool ok;
        std::string answer;  // the exact answer, or its start when `prefix_only`
        bool prefix_only = false;
    };
    const Case cases[] = {
        {"a call above the bound",
         [](const Started&) {
             return message("plugin:settings|open_external",
                            text_arg("url", "https://example.com/" +
                                                std::string(shell::max_page_call_bytes, 'a')));
         },
         false,
         fmt::format(R"("command call is too large: {} bytes, at most {} are taken")",
                     shell::max_page_call_bytes + 100, shell::max_page_call_bytes)},
        {"arguments nested past the reader's limit",
         [](const Started&) { return message("plugin:settings|ping", nested(200)); }, false,
         R"("malformed command call: recursion limit exceeded at line 1 column 187")"},
        {"a lone surrogate",
         [](const Started&) {
             // The arguments start at column 70, so column 93 is the last hex digit of the escape.
             return message("plugin:settings|open_external", R"({"url":"https://a/\udc00"})");
         },
         false,
         R"("malformed command call: lone leading surrogate in hex escape at line 1 column 93")"},
        {"a repeated key",
         [](const Started&) {
             // Written out by hand because message() writes each key once. Column 24 is the
             // closing quote of the second "token" key.
             return std::string(
                 R"({"token":"token","token":"token","identifier":"plugin:settings|ping"})");
         },
         false, R"("malformed command call: duplicate field `token` at line 1 column 24")"},
        {"text after the call",
         [](const Started&) { return message("plugin:settings|ping", "{}") + " {}"; }, false,
         R"("malformed command call: trailing characters at line 1 column 65")"},
        {"an address longer than a browser takes",
         [](const Started&) {
             // This call fits the frame's bound, so the refusal comes from the command and not
             // from the size check.
             return message("plugin:settings|open_external",
                            text_arg("url", "https://example.com/" + std::string(70000, 'a')));
         },
         false, R"("the link is too long to be opened")"},
        {"a settings document above its bound",
         [&](const Started&) {
             // The theme differs from the stored "dark", so a document applied in part would be
             // noticed. Its filler alone is 2097152 bytes, already twice the 1048576 allowed.
             return message("plugin:settings|set_settings",
                            fmt::format(R"({{"settings":{{"theme":"light","big":{}}}}})",
                                        json::write(std::string(2 << 20, 'x'))));
         },
         false,
         R"("settings file is not valid: the settings take 2097367 bytes, more than the 1048576 bytes a settings file may hold")"},
        {"a library path with a NUL",
         [](const Started& s) {
             // The NUL is added as a one-character string, since a "\0" literal would append
             // nothing. Code that cut the path at the NUL would work on "before", and a folder
             // made there fails the empty-folder check.
             return message("plugin:downloads|add_library",
                            text_arg("path", (s.work.path() / "before").string() +
                                                 std::string(1, '\0') + "after"));
         },
         false,
         R"({"code":"library","message":"the library folder path contains a NUL character"})"},
        {"a library path the system resolves otherwise",
         [](const Started& s) {
             // Tidied as text, this path would be just "nope-b" and could be created. The system
             // has to pass through "nope-a", which doesn't exist, hence os error 2.
             return message("plugin:downloads|add_library",
                            text_arg("path", (s.work.path() / "nope-a/../nope-b").string()));
         },
         false, R"x({"code":"io","message":"io: No such file or directory (os error 2)"})x"},
        {"a megabyte slug is echoed cut",
         [&](const Started&) {
             // The 17 characters of "not a game slug: " and 1583 a's make a head of 1600
             // characters; the last 400 follow the ellipsis.
             return message("plugin:downloads|enqueue_install", text_arg("gameSlug", long_text));
         },
         false,
         R"({"code":"library","message":"not a game slug: )" + std::string(1583, 'a') + "\u2026" +
             std::string(400, 'a') + R"("})"},
        {"a huge number is echoed whole",
         [](const Started&) {
             // The number is valid JSON but no u32. It is echoed without an exponent, as 311
             // characters, short enough to stay uncut.
             return message("plugin:downloads|set_bandwidth_limit", R"({"kibPerSecond":1e308})");
         },
         false,
         "\"invalid args `kibPerSecond` for command `set_bandwidth_limit`: invalid type: "
         "floating point `1" +
             std::string(308, '0') + ".0`, expected u32\""},
        {"launch options as a list",
         [](const Started&) {
             return message("plugin:play|set_launch_options", R"({"gameSlug":"g","options":[]})");
         },
         false,
         R"("invalid args `options` for command `set_launch_options`: invalid type: sequence, expected struct LaunchOptions")"},
        {"a listener without a target",
         [](const Started&) {
             return message("plugin:event|listen", R"({"event":"settings:changed","handler":1})");
         },
         false, R"("command listen missing required key target")"},
        {"a listener for a target the shell does not serve",
         [](const Started&) {
             return message(
                 "plugin:event|listen",
                 R"({"event":"settings:changed","target":{"kind":"Window"},"handler":1})");
         },
         false,
         R"("invalid args `target` for command `listen`: unknown variant `Window`, expected `Any`")"},
        {"a well-formed call still goes through",
         [](const Started&) { return message("plugin:settings|ping", "{}"); }, true,
         R"({"area":"settings","version":"0.1.0"})"},
    };
    // The checks don't stop the test and carry the case's name, so one failing case doesn't hide
    // those after it.
    for (const Case& c : cases) {
        // A fresh launcher for each case, so nothing left by one can pass or fail the next.
        Started s;
        const std::string settings_before = *fsutil::read_bytes(s.settings_file(), 1 << 20);
        const shell::Reply reply = shell::call_page(*s.l->app, c.message(s));
        EXPECT_EQ(reply.ok, c.ok) << c.name;
        EXPECT_EQ(reply.json, c.answer) << c.name;
        EXPECT_EQ(*fsutil::read_bytes(s.settings_file(), 1 << 20), settings_before) << c.name;
        // The file comparison sees only the disk; this asks the running plugin, which must still
        // answer with the old theme.
        EXPECT_NE(
            shell::call(*s.l->app, "plugin:settings|get_settings").json.find(R"("theme":"dark")"),
            std::string::npos)
            << c.name;
        EXPECT_TRUE(s.l->host.opened_uris().empty()) << c.name;
        EXPECT_TRUE(fs::is_empty(s.work.path())) << c.name << ": something was created";
        EXPECT_TRUE(s.l->page_events(1).empty()) << c.name;
    }
}

}  // namespace
}  // namespace tovrin_launcher_lib

/*
 * Drives the settings commands through a started launcher and compares the JSON answers, the
 * settings.json on disk and the pushed events. Each test builds its own launcher over its own data
 * home, optionally with a settings file that has to exist before the launcher is created. A save
 * has to show the same result in the answer, in later reads and on disk, and a failed one has to
 * leave all of them as they were. The last tests cover the answers to bad arguments, the library
 * folder and the opening of links.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/commands.h"
#include "files/fsutil.h"
#include "json/reader.h"
#include "launcher_fixture.h"
#include "testing/unprivileged.h"

namespace tovrin_launcher_lib {
namespace {

// Answers are compared with this text byte for byte, so the order of the keys counts as well as
// their values.
constexpr const char* defaults =
    R"({"schemaVersion":1,"theme":"system","libraryDir":null,"updateChannel":"stable",)"
    R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,"closeToTray":false})";

// The data home is declared before the launcher, so it is created first and destroyed last, and
// the folder outlives the launcher that uses it.
struct Started {
    DataHome home;
    std::unique_ptr<Launcher> l;

    explicit Started(std::optional<std::string> settings_file = std::nullopt) {
        if (settings_file) {
            std::filesystem::create_directories(home.app_dir());
            EXPECT_TRUE(fsutil::write_atomic(home.app_dir() / "settings.json", *settings_file));
        }
        l = std::make_unique<Launcher>();
        EXPECT_TRUE(l->app->ready());
        // The 3 is the listener's number, which the tests pass to payloads to read what arrived.
        // Listening starts after ready has returned.
        l->listen("settings:changed", 3);
    }
    shell::Reply call(std::string_view command, std::string_view args = "{}") {
        return shell::call(*l->app, "plugin:settings|" + std::string(command), args);
    }
    // Dereferences the result of the read unchecked, so it may be called only when settings.json
    // exists and can be read.
    std::string file() const {
        return *fsutil::read_bytes(home.app_dir() / "settings.json", 1 << 20);
    }
};

TEST(SettingsPlugin, GetSettingsAnswersTheDefaultsWithoutAFile) {
    Started s;
    EXPECT_EQ(s.call("get_settings"), (shell::Reply{true, defaults}));
}

TEST(SettingsPlugin, SetSettingsSavesAnswersAndPushesOneEvent) {
    Started s;
    const shell::Reply reply =
        s.call("set_settings",
               R"({"settings":{"schemaVersion":9,"theme":"dark","zExtra":[1,2],"aExtra":"x"}})");
    // The sent schemaVersion 9 comes back as 1, and known keys that were not sent get their
    // defaults. Unknown keys are kept after the known ones, sorted by name: aExtra comes before
    // zExtra although it was sent second.
    const std::string expected =
        R"({"schemaVersion":1,"theme":"dark","libraryDir":null,"updateChannel":"stable",)"
        R"("checkForUpdates":true,"downloadLimitKib":null,"downloadConnections":4,)"
        R"("closeToTray":false,"aExtra":"x","zExtra":[1,2]})";
    EXPECT_EQ(reply, (shell::Reply{true, expected}));
    EXPECT_EQ(s.call("get_settings"), (shell::Reply{true, expected}));
    // The file is compared as parsed JSON, so its spacing may differ from that of the answer.
    EXPECT_EQ(json::parse(s.file()), json::parse(expected));
    EXPECT_EQ(s.l->payloads(3), std::vector<std::string>{R"({"type":"settings-changed"})"});
}

TEST(SettingsPlugin, SetSettingsKeepsAccountAndLaunchOptionsFromMemory) {
    // The account and game options given at start-up have to win over the ones sent below. The
    // unclosed quote in the sent extraArgs does not make the call fail, since that value is not
    // taken over.
    Started s(R"({"schemaVersion":1,"account":{"offlineMode":true},)"
              R"("gameOptions":{"g":{"extraArgs":"-x"}},"other":1})");
    const shell::Reply reply = s.call(
        "set_settings",
        R"({"settings":{"account":{"apiBaseUrl":"https://evil.example","offlineMode":false},)"
        R"("gameOptions":{"g":{"extraArgs":"'unclosed"}},"other":2,"more":true}})");
    ASSERT_TRUE(reply.ok);
    auto saved = json::parse(reply.json);
    ASSERT_TRUE(saved.has_value());
    const json::Object& object = saved->as_object();
    EXPECT_EQ(json::write(*object.find("account")), R"({"offlineMode":true})");
    EXPECT_EQ(json::write(*object.find("gameOptions")), R"({"g":{"extraArgs":"-x"}})");
    EXPECT_EQ(json::write(*object.find("other")), "2");
    EXPECT_EQ(json::write(*object.find("more")), "true");
    EXPECT_EQ(json::parse(s.file()), saved);

    // A page copy without them cannot drop them either.
    ASSERT_TRUE(s.call("set_settings", R"({"settings":{}})").ok);
    auto after = json::parse(s.file());
    EXPECT_NE(after->as_object().find("account"), nullptr);
    EXPECT_NE(after->as_object().find("gameOptions"), nullptr);
    // Other unknown keys follow the request alone: leaving out "other" removes it, while account
    // and gameOptions stay.
    EXPECT_EQ(after->as_object().find("other"), nullptr);
}

TEST(SettingsPlugin, FailedSaveChangesNothingAndPushesNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> prepare;
        const char* answer_prefix;
    };
    const Case cases[] = {
        {"unwritable target",
         [](const std::filesystem::path& dir) {
             // A folder in the place of the file makes the save fail for root too, which
             // permissions would not.
             std::filesystem::create_directories(dir / "settings.json");
         },
         "\"settings file: "},
        {"newer file",
         [](const std::filesystem::path& dir) {
             (void)fsutil::write_atomic(dir / "settings.json", R"({"schemaVersion":7})");
         },
         R"x("settings file is from a newer launcher (schema 7, this one knows 1)")x"},
    };
    for (const Case& c : cases) {
        Started s;
        // Runs after start-up, so the launcher already holds the defaults in memory and meets the
        // changed disk only when it saves. Schema 7 is therefore noticed during the save itself.
        c.prepare(s.home.app_dir());
        // Stays empty when the path is a folder, which has no bytes to compare; the check at the
        // end of the loop is then skipped.
        const std::string before =
            std::filesystem::is_regular_file(s.home.app_dir() / "settings.json") ? s.file() : "";
        const shell::Reply reply = s.call("set_settings", R"({"settings":{"theme":"light"}})");
        EXPECT_FALSE(reply.ok) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the first case's answer is left open.
        EXPECT_EQ(reply.json.rfind(c.answer_prefix, 0), 0u) << c.name << ": " << reply.json;
        EXPECT_EQ(s.call("get_settings"), (shell::Reply{true, defaults})) << c.name;
        EXPECT_TRUE(s.l->payloads(3).empty()) << c.name;
        if (!before.empty()) {
            EXPECT_EQ(s.file(), before) << c.name;
        }
    }
}

// In a child process of its own (the app runs threads, so no fork of this one) that drops to an
// unprivileged user first: root writes into read-only folders.
TEST(SettingsPluginDeathTest, ReadOnlyDataFolderAnswersTheSystemsText) {
    // This style starts the test program afresh for the child instead of continuing in a fork of
    // the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto in_read_only_folder = [] {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        // Status 2 keeps a failed preparation apart from the expected 0.
        if (::geteuid() == 0 && (::setgid(core::testing::unprivileged_gid) != 0 ||
                                 ::setuid(core::testing::unprivileged_uid) != 0)) {
            std::_Exit(2);
        }
        // Declared outside the inner block because _Exit runs no destructors: the block has to end
        // first, so that the launcher and its folder are cleaned up, and the text has to survive
        // it.
        std::string seen;
        {
            Started s;
            namespace fs = std::filesystem;
            // Read and execute still allow looking names up, which the exists check below needs,
            // but creating a file is refused.
            fs::permissions(s.home.app_dir(), fs::perms::owner_read | fs::perms::owner_exec);
            const shell::Reply reply = s.call("set_settings", R"({"settings":{"theme":"light"}})");
            const bool kept = s.call("get_settings") == shell::Reply{true, defaults} &&
                              !fs::exists(s.home.app_dir() / "settings.json");
            // The parent sees only the child's exit status and standard error, so all findings go
            // into one line for it to match.
            seen = "answer " + reply.json + ", " + std::to_string(s.l->payloads(3).size()) +
                   " events, " + (kept ? "nothing changed" : "changed");
            fs::permissions(s.home.app_dir(), fs::perms::owner_all);  // so it can be removed
        }
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::_Exit(0);
    };
    EXPECT_EXIT(
        in_read_only_folder(), testing::ExitedWithCode(0),
        R"re(answer "settings file: Permission denied \(os error 13\)", 0 events, nothing changed)re");
}

TEST(SettingsPlugin, FrameTextsForItsArguments) {
    Started s;
    EXPECT_EQ(s.call("set_settings"),
              (shell::Reply{false, R"("command set_settings missing required key settings")"}));
    const shell::Reply wrong = s.call("set_settings", R"({"settings":{"theme":"blue"}})");
    EXPECT_FALSE(wrong.ok);
    // Only the start is fixed; the reason after it may vary.
    EXPECT_EQ(wrong.json.rfind(R"("invalid args `settings` for command `set_settings`: )", 0), 0u)
        << wrong.json;
    EXPECT_EQ(s.call("open_external"),
              (shell::Reply{false, R"("command open_external missing required key url")"}));
}

TEST(SettingsPlugin, LibraryDirIsTheSettingVerbatimElseTheDefaultFolder) {
    Started s;
    // The default folder lies beside the launcher's data folder, not inside it. Writing it as JSON
    // adds the quotes and escapes the answer carries.
    const std::string expected_default =
        json::write((s.home.app_dir().parent_path() / "Tovrin Games").string());
    EXPECT_EQ(s.call("library_dir"), (shell::Reply{true, expected_default}));
    ASSERT_TRUE(s.call("set_settings", R"({"settings":{"libraryDir":"/nowhere/games"}})").ok);
    EXPECT_EQ(s.call("library_dir"), (shell::Reply{true, R"("/nowhere/games")"}));
    // Neither saving the setting nor asking for it creates the folder.
    EXPECT_FALSE(std::filesystem::exists("/nowhere/games"));
}

TEST(SettingsPlugin, OpenExternalHandsOverOnlyHttpsLinksInParsedForm) {
    struct Case {
        const char* url;
        const char* answer;
        const char* opened;  // null: nothing opened
    };
    const Case cases[] = {
        {"https://example.com/a b", "null", "https://example.com/a%20b"},
        {"HTTPS://Example.com", "null", "https://example.com/"},
        {"https://user:pw@example.com:8443/?q#f", "null", "https://user:pw@example.com:8443/?q#f"},
        {"http://example.com/", R"("only https links can be opened")", nullptr},
        {"tovrin-launcher://x", R"("only https links can be opened")", nullptr},
        {"not a url", R"("only https links can be opened")", nullptr},
        {"https://", R"("only https links can be opened")", nullptr},
        {"javascript:alert(1)", R"("only https links can be opened")", nullptr},
    };
    for (const Case& c : cases) {
        // A new launcher for each case keeps links opened by earlier cases out of the host's
        // record.
        Started s;
        const shell::Reply reply =
            s.call("open_external", "{\"url\":" + json::write(std::string(c.url)) + "}");
        EXPECT_EQ(reply.json, c.answer) << c.url;
        const auto opened = s.l->host.opened_uris();
        if (c.opened == nullptr) {
            EXPECT_TRUE(opened.empty()) << c.url;
        } else {
            EXPECT_EQ(opened, std::vector<std::string>{c.opened}) << c.url;
        }
    }
    Started s;
    // The host's own failure text becomes the error answer, unchanged but for the JSON quotes.
    s.l->host.fail_open_uri("no browser");
    EXPECT_EQ(s.call("open_external", R"({"url":"https://example.com/"})"),
              (shell::Reply{false, R"("no browser")"}));
    EXPECT_TRUE(commands::settings::is_https_url("HTTPS://h"));
    EXPECT_FALSE(commands::settings::is_https_url("http://h"));
}

}  // namespace
}  // namespace tovrin_launcher_lib

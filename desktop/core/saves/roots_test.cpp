#include "saves/roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace saves::roots {
namespace {

const SaveRootDirs dirs{.home = "/home/u", .documents = "/home/u/Docs", .os = OsKind::linux};
const api::UnityNames studio{"Studio", "Game"};

struct ExpandCase {
    std::string template_text;
    std::optional<api::UnityNames> unity;
    std::string expected;  // the folder, or the message
};

TEST(SaveRoots, ExpandsTemplatesAndRefusesAllButPlainFolderNames) {
    const std::string parts = "it may not contain .., . or empty parts.";
    const std::string part255(255, 'x');
    const std::string nul_template("{home}/a\0b", 10);
    const std::vector<ExpandCase> cases = {
        {"{home}", std::nullopt, "/home/u"},
        {"{documents}\\Saves\\Slot 1", std::nullopt, "/home/u/Docs/Saves/Slot 1"},
        {"{home}/...", std::nullopt, "/home/u/..."},
        {"{home}/a}b", std::nullopt, "/home/u/a}b"},
        {"{home}/" + part255, std::nullopt, "/home/u/" + part255},
        {"{unityPersistentDataPath}", studio, "/home/u/.config/unity3d/Studio/Game"},
        {"{unityPersistentDataPath}/Saves", studio, "/home/u/.config/unity3d/Studio/Game/Saves"},
        {"{home}/", std::nullopt, "The save folder \"{home}/\" can't be used: " + parts},
        {"{home}//Saves", std::nullopt,
         "The save folder \"{home}//Saves\" can't be used: " + parts},
        {"{home}/./Saves", std::nullopt,
         "The save folder \"{home}/./Saves\" can't be used: " + parts},
        {"{home}/Saves/..", std::nullopt,
         "The save folder \"{home}/Saves/..\" can't be used: " + parts},
        {"{home}/C:", std::nullopt, "The save folder \"{home}/C:\" can't be used: " + parts},
        {nul_template, std::nullopt,
         "The save folder \"" + nul_template + "\" can't be used: " + parts},
        {"{home}/" + part255 + "x", std::nullopt,
         "The save folder \"{home}/" + part255 + "x\" can't be used: " + parts},
        {"{Home}/Saves", std::nullopt,
         "The save folder \"{Home}/Saves\" can't be used: unknown token {Home}."},
        {"{}", std::nullopt, "The save folder \"{}\" can't be used: unknown token {}."},
        {"Saves/{home}", std::nullopt,
         "The save folder \"Saves/{home}\" can't be used: it must start with a token such as "
         "{home}."},
        {"", std::nullopt,
         "The save folder \"\" can't be used: it must start with a token such as {home}."},
        {"{home}Saves", std::nullopt,
         "The save folder \"{home}Saves\" can't be used: a path after the token must start "
         "with /."},
        {"{unityPersistentDataPath}/../x", std::nullopt,
         "The save folder \"{unityPersistentDataPath}/../x\" can't be used: the game has no "
         "Unity company and product."},
        {"{unityPersistentDataPath}", api::UnityNames{"..", "Game"},
         "\"..\" isn't a valid folder name"},
        {"{unityPersistentDataPath}", api::UnityNames{"Studio", "a/b"},
         "\"a/b\" isn't a valid folder name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.template_text);
        const auto result = expand(dirs, c.template_text, c.unity);
        if (result) {
            EXPECT_EQ(result->string(), c.expected);
        } else {
            EXPECT_EQ(result.error().code(), "save-root-invalid");
            EXPECT_EQ(result.error().message(), c.expected);
        }
    }
}

TEST(SaveRoots, UnityBaseFollowsTheOperatingSystem) {
    SaveRootDirs other = dirs;
    other.os = OsKind::windows;
    EXPECT_EQ(unity_base(other, studio)->string(), "/home/u/AppData/LocalLow/Studio/Game");
    other.os = OsKind::macos;
    EXPECT_EQ(unity_base(other, studio)->string(),
              "/home/u/Library/Application Support/Studio/Game");
}

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SaveRoots, DocumentsFolderComesFromAnAbsoluteXdgValueOrHome) {
    struct Case {
        const char* home;
        const char* xdg;
        std::optional<std::string> documents;
    };
    const Case cases[] = {
        {"/h", "/data/Docs", "/data/Docs"}, {"/h", "Documents", "/h/Documents"},
        {"/h", "", "/h/Documents"},         {"/h", nullptr, "/h/Documents"},
        {"", "/data/Docs", std::nullopt},   {nullptr, "/data/Docs", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        const ScopedEnv home("HOME", c.home);
        const ScopedEnv xdg("XDG_DOCUMENTS_DIR", c.xdg);
        const auto found = documents_dir();
        ASSERT_EQ(found.has_value(), c.documents.has_value());
        if (found) {
            EXPECT_EQ(found->home, c.home);
            EXPECT_EQ(found->documents.string(), *c.documents);
            EXPECT_EQ(found->os, OsKind::linux);
        }
    }
}

TEST(SaveRoots, RefusesRootsAtOrAroundProtectedPlaces) {
    const std::filesystem::path data = "/home/u/.local/share/tovrin";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/home/u/.config/unity3d/Studio/Game", true},
        {"/home/u/.local/share/Game", true},
        {"/home/u/Docs/My Games/Game", true},
        {"/home/u/.sshfoo", true},
        {"/home/u", false},
        {"/home/u/", false},
        {"/home/u/Docs", false},
        {"/home/u/.ssh", false},
        {"/home/u/.ssh/keys", false},
        {"/home/u/.config", false},
        {"/home/u/.local", false},
        {"/home/u/.local/share", false},
        {"/home/u/.local/share/applications", false},
        {"/home/u/.config/autostart/x", false},
        {"/home/u/.config/google-chrome/Default", false},
        {"/home/u/.mozilla/firefox", false},
        {"/home/u/bin", false},
        {"/home/u/.local/share/tovrin/play", false},
        {"/home", false},
        {"/", false},
    };
    for (const auto& [root, allowed] : cases) {
        SCOPED_TRACE(root);
        const auto checked = check_allowed(dirs, "{home}/x", root, data);
        EXPECT_EQ(checked.has_value(), allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().code(), "save-root-invalid");
            EXPECT_EQ(checked.error().message(),
                      "The save folder \"{home}/x\" can't be used: a game may not keep saves "
                      "there.");
        }
    }
}

}  // namespace
}  // namespace saves::roots

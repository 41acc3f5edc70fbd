/*
 * Checks the save-root functions in two ways: by tables of paths below an invented home folder,
 * and by real folders and links built in a temporary directory. Most tests loop over a table and
 * put the row's input in a SCOPED_TRACE, so that a failure names its row. The invented home and
 * the Unity names are shared constants; a test that needs another system or home builds its own
 * SaveRootDirs. The environment test changes variables of the whole process and relies on a guard
 * object to put them back after each row.
 */
#include "saves/roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "testing/temp_dir.h"

namespace saves::roots {
namespace {

// The documents folder is not "Documents", so a row that expects /home/u/Docs passes only if the
// field itself is used and not a path worked out from the home folder.
const SaveRootDirs dirs{.home = "/home/u", .documents = "/home/u/Docs", .os = OsKind::linux};
const api::UnityNames studio{"Studio", "Game"};

// A row doesn't say whether it expects success: the loop compares `expected` with whatever comes
// back. A refusal where a folder was expected still fails, since its message can't equal the path.
struct ExpandCase {
    std::string template_text;
    std::optional<api::UnityNames> unity;
    std::string expected;  // the folder, or the message
};

// The order of checks in expand shows in the messages. "{unityPersistentDataPath}/../x" without
// Unity names reports the missing names, not the "..", because the token is resolved before the
// rest is split. "{home}/a}b" works because the first } ends the token and a later one is an
// ordinary character.
TEST(SaveRoots, ExpandsTemplatesAndRefusesAllButPlainFolderNames) {
    // Too long a part, a colon and a NUL all give this one reason, since expand drops the error of
    // check_folder_name and reports its own. The final full stop comes from the message around the
    // reason, not from expand.
    const std::string parts = "it may not contain .., . or empty parts.";
    // 255 bytes is the longest part accepted; the row that adds one "x" makes 256 and is refused.
    const std::string part255(255, 'x');
    // The length is needed: without it the string would end at the NUL and be the valid template
    // "{home}/a". The 10 counts 6 for the token, then /, a, the NUL and b.
    const std::string nul_template("{home}/a\0b", 10);
    // "{home}/" is refused, unlike "{home}": once the slash is removed, the split still yields one
    // part, and it is empty. In the second row both backslashes act as separators, giving Saves
    // and Slot 1. "..." passes because only "." and ".." are refused by name.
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
            // Bad Unity names share this code with bad templates, but their message quotes the
            // name alone, because expand hands on the error of unity_base unchanged.
            EXPECT_EQ(result.error().code(), "save-root-invalid");
            EXPECT_EQ(result.error().message(), c.expected);
        }
    }
}

// Only the `os` field picks the folder, so all systems can be tested on one machine. The Linux
// form is covered by the expand table. The results are dereferenced unchecked, which holds as long
// as both names in `studio` are valid.
TEST(SaveRoots, UnityBaseFollowsTheOperatingSystem) {
    SaveRootDirs other = dirs;
    other.os = OsKind::windows;
    EXPECT_EQ(unity_base(other, studio)->string(), "/home/u/AppData/LocalLow/Studio/Game");
    other.os = OsKind::macos;
    EXPECT_EQ(unity_base(other, studio)->string(),
              "/home/u/Library/Application Support/Studio/Game");
}

// Sets or removes one environment variable for a scope and restores the earlier state at its end.
// The environment belongs to the whole process, so no other thread may use it meanwhile.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before the change, because setenv and unsetenv may invalidate the text that
        // getenv points to.
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        // Null removes the variable, while "" leaves it set but empty; documents_dir is tested
        // with both.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again, not left behind as empty.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable at its own end, while the first object still needs the
    // changed value.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SaveRoots, DocumentsFolderComesFromAnAbsoluteXdgValueOrHome) {
    struct Case {
        const char* home;
        const char* xdg;
        // No value means that documents_dir must return nothing at all.
        std::optional<std::string> documents;
    };
    // The last two rows show that an absolute XDG value can't stand in for a home that is empty or
    // unset.
    const Case cases[] = {
        {"/h", "/data/Docs", "/data/Docs"}, {"/h", "Documents", "/h/Documents"},
        {"/h", "", "/h/Documents"},         {"/h", nullptr, "/h/Documents"},
        {"", "/data/Docs", std::nullopt},   {nullptr, "/data/Docs", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        // Both guards end with the loop body, so each row starts from the variables the test was
        // started with.
        const ScopedEnv home("HOME", c.home);
        const ScopedEnv xdg("XDG_DOCUMENTS_DIR", c.xdg);
        const auto found = documents_dir();
        // Stops the test on a mismatch, so `*c.documents` below is never read when empty. Leaving
        // this way still runs the guards' destructors.
        ASSERT_EQ(found.has_value(), c.documents.has_value());
        if (found) {
            EXPECT_EQ(found->home, c.home);
            EXPECT_EQ(found->documents.string(), *c.documents);
            EXPECT_EQ(found->os, OsKind::linux);
        }
    }
}

// Home and documents are refused only as the root itself, so folders below them can pass. A
// protected place also refuses what lies inside it and what holds it: /home/u/.config fails
// because it holds .config/autostart. Names are compared as whole parts, so .sshfoo is not taken
// for .ssh.
TEST(SaveRoots, RefusesRootsAtOrAroundProtectedPlaces) {
    // .local/share is not in the protected table, so a refusal below this folder comes from the
    // launcher_data argument alone.
    const std::filesystem::path data = "/home/u/.local/share/tovrin";
    std::vector<std::pair<std::string, bool>> cases = {
        {"/home/u/.config/unity3d/Studio/Game", true},
        {"/home/u/.config/fishing-game", true},
        {"/home/u/.local/share/systemd-game", true},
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
    // Inside each place whose files a desktop, a login or a shell runs or reads.
    for (const std::string place : {".local/share/systemd/user",
                                    ".local/share/dbus-1/services",
                                    ".config/fish/conf.d",
                                    ".config/plasma-workspace/env",
                                    ".config/git/hooks",
                                    ".gitconfig/x",
                                    ".config/autostart-scripts/x",
                                    ".config/containers/systemd/x",
                                    ".config/environment.d/x",
                                    ".config/systemd/user",
                                    ".pam_environment/x",
                                    ".local/share/flatpak/exports/share",
                                    ".local/share/gnome-shell/extensions",
                                    ".local/share/plasma/plasmoids",
                                    ".local/share/kwin/scripts",
                                    ".local/lib/python3.11/site-packages",
                                    ".config/pipewire/pipewire.conf.d",
                                    ".config/wireplumber/scripts",
                                    ".config/pulse",
                                    ".config/i3",
                                    ".config/sway",
                                    ".config/hypr",
                                    ".config/openbox",
                                    ".config/labwc",
                                    ".config/lxsession/LXDE",
                                    ".profile/x",
                                    ".bashrc/x",
                                    ".bash_profile/x",
                                    ".bash_login/x",
                                    ".bash_logout/x",
                                    ".zshenv/x",
                                    ".zshrc/x",
                                    ".zprofile/x",
                                    ".zlogin/x",
                                    ".zlogout/x",
                                    ".xprofile/x",
                                    ".xsession/x",
                                    ".xsessionrc/x",
                                    ".xinitrc/x",
                                    ".local/share/keyrings/x"}) {
        // Several of these names are usually files, such as .bashrc. The check compares path
        // parts, so "x" below them is refused whether or not anything exists there.
        cases.emplace_back("/home/u/" + place, false);
    }
    for (const auto& [root, allowed] : cases) {
        SCOPED_TRACE(root);
        // The template only supplies text for the message; `root` alone decides the outcome, so
        // every refusal reads the same.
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

// A link anywhere on the way is followed: the root's own folders, the root itself, the home
// folder, or the protected place itself; dangling links as far as they lead.
TEST(SaveRoots, RefusesProtectedPlacesReachedThroughLinks) {
    core::testing::TempDir temp;
    // Resolved already, so that the paths below are the real ones.
    const auto dir = std::filesystem::canonical(temp.path());
    const auto home = dir / "home";
    std::filesystem::create_directories(home / ".config" / "autostart");
    std::filesystem::create_directories(home / "dotfiles" / "fish");
    std::filesystem::create_directories(home / "real-games");
    std::filesystem::create_directory_symlink(home / ".config" / "autostart", home / "Games");
    // The target is never created. real_path still follows the link and appends the missing parts
    // as written, so Later/Example ends up inside .config/systemd.
    std::filesystem::create_symlink(home / ".config" / "systemd" / "user", home / "Later");
    // A relative target counts from the folder that holds the link, so this leads to
    // .local/share/dbus-1 below home.
    std::filesystem::create_symlink(".local/share/dbus-1", home / "Relative");
    // Here the protected place is itself the link. It resolves to dotfiles/fish, so conf.d inside
    // that folder is refused, and so is dotfiles, which holds it.
    std::filesystem::create_directory_symlink(home / "dotfiles" / "fish",
                                              home / ".config" / "fish");
    // The home folder is given through this link while the roots use the real path. Compared as
    // written they never match, so these refusals depend on the pass through real_path.
    std::filesystem::create_directory_symlink(home, dir / "home-link");
    std::filesystem::create_directory_symlink("real-games", home / "MyGames");
    // A link to itself. real_path gives up after 40 links and keeps the name as an ordinary part,
    // so loop/x stays below home and is allowed.
    std::filesystem::create_symlink("loop", home / "loop");
    const SaveRootDirs linked{
        .home = dir / "home-link", .documents = dir / "home-link" / "Docs", .os = OsKind::linux};
    const std::vector<std::pair<std::filesystem::path, bool>> cases = {
        {home / "Games" / "Example", false},
        {home / "Later" / "Example", false},
        {home / "Relative" / "services", false},
        {home / "dotfiles" / "fish" / "conf.d", false},
        {home / "dotfiles", false},
        {home / ".ssh" / "x", false},
        {home, false},
        {home / "Games", false},
        {home / "Later", false},
        {home / "MyGames", true},
        {home / "MyGames" / "Example", true},
        {home / "loop" / "x", true},
        {home / "real-games" / "Example", true},
    };
    for (const auto& [root, allowed] : cases) {
        SCOPED_TRACE(root);
        EXPECT_EQ(check_allowed(linked, "{home}/x", root, dir / "data").has_value(), allowed);
    }
    // The link is resolved before ".." is applied: Later becomes .config/systemd/user, "a" is
    // added and taken off again, then "b" follows.
    EXPECT_EQ(real_path(home / "Later" / "a" / ".." / "b"),
              home / ".config" / "systemd" / "user" / "b");
}

// A root that is a link to a folder stands for that folder; any other root for itself. A link on
// the way that points at nothing (or loops) is found, the first one; a plain missing folder, or a
// link to a folder whose child is missing, is none.
TEST(SaveRoots, FollowsARootLinkAndFindsALinkThatLeadsNowhere) {
    core::testing::TempDir temp;
    // `followed` resolves links in the whole path once the root is a link, so the expected folders
    // must start from a path without links.
    const auto dir = std::filesystem::canonical(temp.path());
    std::filesystem::create_directories(dir / "disk" / "saves");
    core::testing::write_file(dir / "file", "x");
    std::filesystem::create_directory_symlink(dir / "disk" / "saves", dir / "moved");
    // A link to a link: both steps must be followed to reach disk/saves.
    std::filesystem::create_directory_symlink("moved", dir / "chain");
    std::filesystem::create_symlink(dir / "file", dir / "to-file");
    // The folder "away" is never created, so this link exists but leads nowhere.
    std::filesystem::create_directory_symlink(dir / "away" / "Games", dir / "Games");
    std::filesystem::create_directory_symlink(dir / "disk", dir / "Drive");
    std::filesystem::create_symlink("loop", dir / "loop");

    // Only the last part of the root counts: Drive/saves passes through a link but ends in a real
    // folder, so it comes back as written. Links to a file or to nothing also stay as they are.
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> followed_cases = {
        {dir / "disk" / "saves", dir / "disk" / "saves"},
        {dir / "moved", dir / "disk" / "saves"},
        {dir / "chain", dir / "disk" / "saves"},
        {dir / "to-file", dir / "to-file"},
        {dir / "Games", dir / "Games"},
        {dir / "missing", dir / "missing"},
        {dir / "Drive" / "saves", dir / "Drive" / "saves"},
    };
    for (const auto& [root, folder] : followed_cases) {
        SCOPED_TRACE(root);
        EXPECT_EQ(followed(root), folder);
    }

    using Found = std::optional<std::filesystem::path>;
    // The answer is the link itself, not its target or the full root. In Drive/missing/my-game the
    // link works and the walk ends at the first missing folder, so nothing is found.
    const std::vector<std::pair<std::filesystem::path, Found>> dangling_cases = {
        {dir / "Games" / "my-game", dir / "Games"},
        {dir / "Games", dir / "Games"},
        {dir / "loop" / "my-game", dir / "loop"},
        {dir / "moved" / "my-game", std::nullopt},
        {dir / "Drive" / "missing" / "my-game", std::nullopt},
        {dir / "missing" / "my-game", std::nullopt},
        {dir / "disk" / "saves", std::nullopt},
    };
    for (const auto& [root, link] : dangling_cases) {
        SCOPED_TRACE(root);
        EXPECT_EQ(dangling_link(root), link);
    }
}

}  // namespace
}  // namespace saves::roots

// The desktop entry that makes the launcher the handler of its links, written by a real process
// (the link-handler probe) started from a folder laid out as an AppImage's mount: the entry must
// name the AppImage file, which outlives the mount, and only when the program really runs from
// that mount; the desktop's own launcher then starts the AppImage with the link.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/fsutil.h"
#include "shell_gtk/gtk_host.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    return fsutil::read_bytes(file, 1 << 20).value_or("");
}

void write_text(const fs::path& file, const std::string& text, fs::perms perms) {
    ASSERT_TRUE(fsutil::write_atomic(file, text));
    fs::permissions(file, perms);
}

// Runs `program` with the inherited environment changed by `set` (a missing value removes the
// variable) and answers its exit status.
int run(const fs::path& program,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& set) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : set) {
            replaced = replaced || key == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [key, value] : set) {
        if (value) {
            entries.push_back(key + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string exec_value(const std::string& entry) {
    const auto start = entry.find("\nExec=");
    if (start == std::string::npos) {
        return {};
    }
    const auto value = start + 6;
    return entry.substr(value, entry.find('\n', value) - value);
}

// What a desktop entry must hold for a program path with a `%` but without `"`, `` ` ``, `$`
// or `\`: the program started through /bin/sh, whose path GLib finds.
std::string expected_exec(const fs::path& program) {
    std::string quoted = R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" ")";
    for (char c : program.string()) {
        quoted += c;
        if (c == '%') {
            quoted += '%';
        }
    }
    return quoted + "\" %u";
}

TEST(LinkHandler, TheEntryNamesTheAppImageOnlyWhenThisProgramRunsFromIt) {
    core::testing::TempDir dir;
    // A `%` in both paths: the entry's Exec must write it doubled.
    const fs::path games = dir / "Games 100%";
    const fs::path mount = dir / "mount 50%";
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path started = dir / "started";
    for (const fs::path& folder : {games, mount / "usr" / "bin", elsewhere}) {
        fs::create_directories(folder);
    }
    // The AppImage file: records how it was started.
    const fs::path appimage = games / "Tovrin Launcher.AppImage";
    write_text(appimage,
               "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + started.string() + ".tmp' && mv '" +
                   started.string() + ".tmp' '" + started.string() + "'\n",
               fs::perms::owner_all);
    // The program as the AppImage's runtime runs it: inside the mount.
    const fs::path program = mount / "usr" / "bin" / "tovrin-launcher";
    fs::copy_file(TOVRIN_LINK_HANDLER_PROBE, program);
    fs::permissions(program, fs::perms::owner_all);

    struct Case {
        const char* name;
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        fs::path handler;
    };
    const Case cases[] = {
        {"run from the AppImage's mount", appimage.string(), mount.string(), appimage},
        {"APPDIR another folder", appimage.string(), elsewhere.string(), program},
        {"APPIMAGE a relative path", "Games 100%/Tovrin Launcher.AppImage", mount.string(),
         program},
        {"APPIMAGE missing", fs::path(dir / "gone.AppImage").string(), mount.string(), program},
        {"no APPDIR", appimage.string(), std::nullopt, program},
        {"no APPIMAGE", std::nullopt, mount.string(), program},
    };
    for (const Case& c : cases) {
        const fs::path data = dir / "data";
        const fs::path config = dir / "config";
        fs::remove_all(data);
        fs::remove_all(config);
        ASSERT_EQ(run(program, {{"APPIMAGE", c.appimage},
                                {"APPDIR", c.appdir},
                                {"XDG_DATA_HOME", data.string()},
                                {"XDG_CONFIG_HOME", config.string()}}),
                  0)
            << c.name;
        const fs::path entry = data / "applications" / "com.tovrin.launcher-url-handler.desktop";
        EXPECT_EQ(exec_value(read_text(entry)), expected_exec(c.handler)) << c.name;
        EXPECT_NE(read_text(config / "mimeapps.list")
                      .find("x-scheme-handler/tovrin-launcher=com.tovrin.launcher-url-handler."
                            "desktop"),
                  std::string::npos)
            << c.name;
    }

    // The desktop opens a link with the entry written from the mount: the AppImage starts with
    // the link, the `%` of its path read back as one.
    ASSERT_EQ(run(program, {{"APPIMAGE", appimage.string()},
                            {"APPDIR", mount.string()},
                            {"XDG_DATA_HOME", (dir / "data").string()},
                            {"XDG_CONFIG_HOME", (dir / "config").string()}}),
              0);
    const fs::path entry =
        dir / "data" / "applications" / "com.tovrin.launcher-url-handler.desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    GList* uris = g_list_append(nullptr, const_cast<char*>("tovrin-launcher://game/orbit-racer"));
    GError* error = nullptr;
    const bool launched = g_app_info_launch_uris(G_APP_INFO(info), uris, nullptr, &error);
    g_list_free(uris);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
    ASSERT_TRUE(core::testing::eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(read_text(started), appimage.string() + "\ntovrin-launcher://game/orbit-racer\n");
}

TEST(LinkHandler, ExecQuotesEveryReservedCharacter) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/tovrin/launcher", R"("/opt/tovrin/launcher" %u)"},
        {"/home/p/100% sure/launcher",
         R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/home/p/100%% sure/launcher" %u)"},
        {"/home/p/%u/launcher",
         R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/home/p/%%u/launcher" %u)"},
        {R"(/home/p/"a" $b `c`/launcher)", R"("/home/p/\\"a\\" \\$b \\`c\\`/launcher" %u)"},
        {R"(/home/p/back\slash/launcher)", R"("/home/p/back\\\\slash/launcher" %u)"},
        {"/home/p/two\nlines\tand\rreturn/launcher",
         R"("/home/p/two\nlines\tand\rreturn/launcher" %u)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::gtk::desktop_exec_line(c.program), c.exec) << c.program;
    }
}

}  // namespace

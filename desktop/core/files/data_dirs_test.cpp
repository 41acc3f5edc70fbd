/*
 * Checks the choice of the data folder and the creation of a private one. The base rules run from
 * a table of DirEnv values without touching the environment, while the tests of read_env and the
 * folder getters set real variables through EnvOverride. The creation tests work on real folders
 * in a TempDir and read the resulting mode back with mode_of.
 */
#include "files/data_dirs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace data_dirs {
namespace {

using Path = std::filesystem::path;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvOverride {
  public:
    // A value of nullopt unsets the variable. Each old value is copied before the change, as the
    // text getenv points to may not survive setenv.
    explicit EnvOverride(std::map<std::string, std::optional<std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ~EnvOverride() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // Here nullopt marks a variable that was unset before, so it is unset again and not left
    // behind as an empty one.
    std::map<std::string, std::optional<std::string>> saved_;
};

struct BaseCase {
    const char* name;
    TargetSystem system;
    DirEnv env;
    std::optional<Path> base;
};

TEST(DataBaseDir, FollowsTheRulesOfEachSystem) {
    // The three DirEnv values are home, xdg_data_home and local_app_data, in that order. In
    // "nothing usable" the last one is set, to show that the Linux rules don't look at it.
    const BaseCase cases[] = {
        {"absolute xdg wins over home",
         TargetSystem::linux_desktop,
         {Path("/home/ann"), Path("/data/xdg"), std::nullopt},
         Path("/data/xdg")},
        {"absolute xdg without home",
         TargetSystem::linux_desktop,
         {std::nullopt, Path("/data/xdg"), std::nullopt},
         Path("/data/xdg")},
        {"relative xdg is ignored",
         TargetSystem::linux_desktop,
         {Path("/home/ann"), Path("data/xdg"), std::nullopt},
         Path("/home/ann/.local/share")},
        {"home alone",
         TargetSystem::linux_desktop,
         {Path("/home/ann"), std::nullopt, std::nullopt},
         Path("/home/ann/.local/share")},
        {"nothing usable",
         TargetSystem::linux_desktop,
         {std::nullopt, Path("data/xdg"), Path("C:/Local")},
         std::nullopt},
        {"windows local app data",
         TargetSystem::windows,
         {Path("/home/ann"), std::nullopt, Path("/appdata")},
         Path("/appdata")},
        {"windows home",
         TargetSystem::windows,
         {Path("/home/ann"), std::nullopt, std::nullopt},
         Path("/home/ann/AppData/Local")},
        {"macos home",
         TargetSystem::macos,
         {Path("/Users/ann"), Path("/x"), std::nullopt},
         Path("/Users/ann/Library/Application Support")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_base_dir(c.system, c.env), c.base) << c.name;
    }
}

TEST(ReadEnv, EmptyVariablesCountAsAbsent) {
    EnvOverride env({{"HOME", ""},
                     {"USERPROFILE", "/profiles/ann"},
                     {"XDG_DATA_HOME", ""},
                     {"LOCALAPPDATA", std::nullopt}});
    // The empty HOME counts as absent, so home comes from USERPROFILE.
    const DirEnv expected{Path("/profiles/ann"), std::nullopt, std::nullopt};
    EXPECT_EQ(read_env(), expected);
}

TEST(AppDataDir, RelativeXdgFallsBackToHome) {
    EnvOverride env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "relative/data"}});
    EXPECT_EQ(app_data_dir(), Path("/home/ann/.local/share/com.tovrin.launcher"));
    EXPECT_EQ(default_games_dir(), Path("/home/ann/.local/share/Tovrin Games"));
}

TEST(AppDataDir, AbsoluteXdgWinsWhateverHomeSays) {
    EnvOverride env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/srv/data"}});
    EXPECT_EQ(app_data_dir(), Path("/srv/data/com.tovrin.launcher"));
    EXPECT_EQ(default_games_dir(), Path("/srv/data/Tovrin Games"));
}

TEST(AppDataDir, AbsentWhenNoVariableIsUsable) {
    // USERPROFILE has to be emptied as well, since it stands in for a missing HOME and would give
    // a base.
    EnvOverride env({{"HOME", std::nullopt}, {"USERPROFILE", ""}, {"XDG_DATA_HOME", "rel"}});
    EXPECT_EQ(app_data_dir(), std::nullopt);
    EXPECT_EQ(default_games_dir(), std::nullopt);
}

// Gives the permission bits with setuid, setgid and sticky, without the file type. If stat fails,
// the zeroed st gives 0, which matches none of the modes expected here.
mode_t mode_of(const Path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(CreatePrivateDir, NewFolderAndItsParentsAreCreatedOwnerOnly) {
    core::testing::TempDir tmp;
    // The umask belongs to the whole process, so it is fixed for the call and put back after. With
    // 022 the parent's mode is known: 0777 without 022 is 0755.
    const mode_t old_mask = ::umask(022);
    const Path dir = tmp / "share/com.tovrin.launcher";
    ASSERT_TRUE(create_private_dir(dir).has_value());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(tmp / "share"), 0755u);
}

TEST(CreatePrivateDir, ExistingOpenFolderIsNarrowed) {
    core::testing::TempDir tmp;
    // The mode is set by chmod after creation, so the folder starts at 0755 whatever the umask is.
    const Path dir = tmp / "data";
    std::filesystem::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    ASSERT_TRUE(create_private_dir(dir).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);
}

// For a plain file mkdir fails with EEXIST just as for a folder, so it is the later look at the
// file type that gives this error.
TEST(CreatePrivateDir, FileInTheWayIsAnError) {
    core::testing::TempDir tmp;
    core::testing::write_file(tmp / "data", "x");
    const auto result = create_private_dir(tmp / "data");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace data_dirs

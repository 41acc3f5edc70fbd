/*
 * Runs the install code on real files in temporary folders and checks what is left on the disk and
 * which restart plan comes back. A test writes an installed launcher, lets package_in lay down a
 * package with a matching record, calls install_update for one install method, then reads both
 * folders again. Detection, the AppImage's environment and the PowerShell text are checked from
 * plain values passed in, so this process's own environment doesn't matter. No returned plan is
 * started, so the process ids given are mostly just numbers that must turn up in the plan.
 */
#include "update/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "contracts/encoding.h"
#include "test_service.h"
#include "testing/temp_dir.h"

namespace update::install {
namespace {

using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// A verified package of `bytes` in `folder`, as the download leaves it.
DownloadedUpdate package_in(const std::filesystem::path& folder, std::string_view name,
                            const std::string& bytes, LauncherPlatform platform) {
    // Size and digest are taken from the same bytes that are written, so the package passes
    // verification as it stands. A test that wants a mismatch rewrites the file after this call.
    std::filesystem::create_directories(folder);
    write_file(folder / name, bytes);
    LauncherUpdate update;
    update.version = "1.2.0";
    update.platform = platform;
    update.sha256 = testing::sha256_of(bytes);
    update.size = {bytes.size()};
    return {update, folder / name};
}

// Gives the set-user-ID bit along with the rwx bits, so a file left at 04755 does not compare
// equal to 0755.
std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions();
}

// Detection tries the AppImage first, then /usr, and otherwise answers unsupported with a reason.
// The cases show both the rules and that order.
TEST(UpdateDetectTest, EveryRule) {
    TempDir temp;
    // The image has to exist because detection calls stat on APPIMAGE. The mount below needn't,
    // since APPDIR and the executable are compared as text.
    const auto image = temp / "Tovrin.AppImage";
    write_file(image, "image");
    std::filesystem::create_directories(temp / "folder");
    const std::string mount = "/tmp/.mount_TovrinAB";
    const std::string inside = mount + "/usr/bin/tovrin-launcher";
    struct Case {
        std::string name;
        std::expected<std::filesystem::path, std::error_code> exe;
        Environment env;
        InstallMethod expected;
    };
    const Environment appimage_env = {{"APPIMAGE", image.string()}, {"APPDIR", mount}};
    // An APPDIR ending in "/" has an empty last component, which the comparison skips. The
    // inherited case has a valid APPIMAGE but an executable outside APPDIR, as when another
    // AppImage started this program. "/usrx" shows that whole components are compared, not leading
    // characters. The four bad APPIMAGE values come with APPDIR "/usr" and an executable below it,
    // so APPIMAGE alone can fail the AppImage rule, and the answer falls through to the package
    // manager.
    const Case cases[] = {
        {"appimage", inside, appimage_env, AppImage{image}},
        {"appdir with a trailing slash",
         inside,
         {{"APPIMAGE", image.string()}, {"APPDIR", mount + "/"}},
         AppImage{image}},
        {"inherited from another AppImage", std::filesystem::path("/home/u/bin/launcher"),
         appimage_env, Unsupported{"not started from an AppImage"}},
        {"no APPDIR",
         inside,
         {{"APPIMAGE", image.string()}},
         Unsupported{"not started from an AppImage"}},
        {"under /usr", std::filesystem::path("/usr/bin/tovrin-launcher"), {}, PackageManager{}},
        {"/usr itself", std::filesystem::path("/usr"), {}, PackageManager{}},
        {"a folder named usrx",
         std::filesystem::path("/usrx/bin/tovrin-launcher"),
         {},
         Unsupported{"not started from an AppImage"}},
        {"home folder",
         std::filesystem::path("/home/u/tovrin-launcher"),
         {},
         Unsupported{"not started from an AppImage"}},
        {"relative APPIMAGE",
         std::filesystem::path("/usr/bin/t"),
         {{"APPIMAGE", "Tovrin.AppImage"}, {"APPDIR", "/usr"}},
         PackageManager{}},
        {"empty APPIMAGE",
         std::filesystem::path("/usr/bin/t"),
         {{"APPIMAGE", ""}, {"APPDIR", "/usr"}},
         PackageManager{}},
        {"APPIMAGE a folder",
         std::filesystem::path("/usr/bin/t"),
         {{"APPIMAGE", (temp / "folder").string()}, {"APPDIR", "/usr"}},
         PackageManager{}},
        {"APPIMAGE missing",
         std::filesystem::path("/usr/bin/t"),
         {{"APPIMAGE", (temp / "gone").string()}, {"APPDIR", "/usr"}},
         PackageManager{}},
        {"no executable",
         std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)),
         {},
         Unsupported{"can't find the launcher: No such file or directory"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_method(c.exe, c.env), c.expected) << c.name;
    }
    // The text is chosen by the alternative's index in the variant, so empty values are enough
    // here. Reordering the alternatives without the texts would break these lines.
    EXPECT_EQ(method_text(AppImage{}), "appimage");
    EXPECT_EQ(method_text(PackageManager{}), "package-manager");
    EXPECT_EQ(method_text(WindowsInstaller{}), "windows-installer");
    EXPECT_EQ(method_text(MacosApp{}), "macos-app");
    EXPECT_EQ(method_text(Unsupported{}), "unsupported");
}

TEST(UpdateInstallTest, AnAppImageIsReplacedWithOneRename) {
    TempDir temp;
    // The space in the name checks that the path reaches the shell as an argument of its own and
    // is never split.
    const auto image = temp / "apps" / "Tovrin Launcher.AppImage";
    std::filesystem::create_directories(image.parent_path());
    write_file(image, "old launcher");
    const std::string bytes(200000, 'n');
    // The package and the image share one temporary folder, so a hard link is tried first. The
    // results below are the same if the install has to copy instead.
    auto downloaded = package_in(temp / "updates", "p.AppImage", bytes, LauncherPlatform::linux);

    // 4242 ends up in the staged name, ".Tovrin Launcher.AppImage.update-4242", and in the
    // script's arguments.
    auto plan = install_update(downloaded, AppImage{image}, 4242, {{"HOME", "/home/u"}});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(read_file(image), bytes);
    EXPECT_EQ(mode_of(image), std::filesystem::perms(0755));
    // The rename consumes the staged name, so a second entry here would be a leftover.
    EXPECT_EQ(folder_names(image.parent_path()),
              std::vector<std::string>{"Tovrin Launcher.AppImage"});
    EXPECT_FALSE(std::filesystem::exists(downloaded.path));
    EXPECT_EQ(plan->program, "/bin/sh");
    ASSERT_EQ(plan->args.size(), 5u);
    EXPECT_EQ(plan->args[0], "-c");
    EXPECT_EQ(plan->args[1], R"(while kill -0 "$1" 2>/dev/null; do sleep 0.2; done; exec "$2")");
    // After -c and the script, sh takes the next argument as $0. This filler is what makes the
    // process id $1 and the path $2.
    EXPECT_EQ(plan->args[2], "sh");
    EXPECT_EQ(plan->args[3], "4242");
    EXPECT_EQ(plan->args[4], image.string());
    // HOME is not one of the AppImage's own variables and there is no APPDIR to strip, so nothing
    // changes.
    EXPECT_TRUE(plan->env.empty());
}

TEST(UpdateInstallTest, AChangedPackageOrRefusedMethodTouchesNothing) {
    TempDir temp;
    const auto image = temp / "Tovrin.AppImage";
    write_file(image, "old launcher");
    auto downloaded = package_in(temp / "updates", "p", "new launcher", LauncherPlatform::linux);
    // Both texts are 12 bytes long, so the size check passes and the digest has to catch the
    // change.
    write_file(downloaded.path, "new launcheR");

    auto changed = install_update(downloaded, AppImage{image}, 4242, {});
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message(),
              "the download doesn't match the signed update: " + downloaded.path.string() +
                  " changed since it was downloaded");
    EXPECT_EQ(read_file(image), "old launcher");
    // The failed install has to remove its staged file, which would otherwise lie beside the
    // image.
    EXPECT_EQ(folder_names(temp.path()), (std::vector<std::string>{"Tovrin.AppImage", "updates"}));

    // The package is still the altered one, so these errors also show that the method is refused
    // before the package is read.
    EXPECT_EQ(install_update(downloaded, PackageManager{}, 1, {}).error().code(),
              "package-managed");
    EXPECT_EQ(install_update(downloaded, Unsupported{"why"}, 1, {}).error().message(),
              "self-update isn't possible here: why");
    EXPECT_EQ(install_update(downloaded, AppImage{"Tovrin.AppImage"}, 1, {}).error().message(),
              "self-update isn't possible here: the AppImage has no folder");
}

TEST(UpdateInstallTest, AFolderThatCannotBeWrittenLeavesTheAppImageAsItWas) {
    TempDir temp;
    // The child may run as another user, who must be able to pass through this folder to reach the
    // package.
    std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
    const auto apps = temp / "apps";
    std::filesystem::create_directories(apps);
    const auto image = apps / "Tovrin.AppImage";
    write_file(image, "old launcher");
    auto downloaded = package_in(temp / "updates", "p", "new launcher", LauncherPlatform::linux);
    // Without write permission neither the link nor the copy can create the staged name, so both
    // ways fail.
    std::filesystem::permissions(apps, std::filesystem::perms(0555));
    std::filesystem::permissions(downloaded.path, std::filesystem::perms(0644));
    // Root writes anywhere, so the install runs as an unprivileged user in a child, who owns
    // the package as the download would leave it (so a link is tried before the copy).
    if (::geteuid() == 0) {
        // Linking requires the package to have the user and group of the installing process. With
        // root's ids the install would skip the link and go straight to the copy.
        ASSERT_EQ(::chown(downloaded.path.c_str(), 65534, 65534), 0);
    }
    // The child reports through its exit status: 0 for the expected io error, 1 for another
    // result, 2 when it could not change user. It leaves with _exit so that its copy of the
    // TempDir is not destroyed, which would act on the parent's folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        auto got = install_update(downloaded, AppImage{image}, ::getpid(), {});
        ::_exit(!got && got.error().code() == "io" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(image), "old launcher");
    EXPECT_EQ(folder_names(apps), std::vector<std::string>{"Tovrin.AppImage"});
    // The package is deleted only after a successful rename, so the install can be tried again.
    EXPECT_TRUE(std::filesystem::exists(downloaded.path));
}

// A variable that mentions the mount is split at ":" and loses the pieces that begin with APPDIR.
// PATH has the pieces "/tmp/.mount_X/usr/bin", "/usr/bin", "" and "/bin"; the first goes and the
// rest join to "/usr/bin::/bin", keeping the empty piece. When no piece with text is left, the
// variable is removed. An absent APPDIR must skip this step, since every piece begins with an
// empty text.
TEST(UpdateInstallTest, TheRestartedAppImageLeavesTheMountBehind) {
    const Environment env = {
        {"HOME", "/home/u"},
        {"OWD", "/home/u/Downloads"},
        {"PATH", "/tmp/.mount_X/usr/bin:/usr/bin::/bin"},
        {"ARGV0", "./Tovrin.AppImage"},
        {"LD_LIBRARY_PATH", "/tmp/.mount_X/usr/lib"},
        {"APPDIR", "/tmp/.mount_X"},
        {"XDG_DATA_DIRS", "/usr/share:/tmp/.mount_X/usr/share"},
        {"GST_PLUGIN_PATH", "::/tmp/.mount_X/usr/lib/gstreamer"},  // only empty pieces left
        {"NOTE", "see /tmp/.mount_X for details"},
        {"APPIMAGE", "/home/u/Tovrin.AppImage"},
        {"appdir", "kept"},
    };
    // Changes come in the order of the environment. HOME and the lower-case "appdir" are absent
    // because they need no change, while NOTE is listed with its old value: it contains the mount
    // path, but not at the start of a piece.
    const std::vector<EnvChange> expected = {
        {"OWD", std::nullopt},
        {"PATH", "/usr/bin::/bin"},
        {"ARGV0", std::nullopt},
        {"LD_LIBRARY_PATH", std::nullopt},
        {"APPDIR", std::nullopt},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"GST_PLUGIN_PATH", std::nullopt},
        {"NOTE", "see /tmp/.mount_X for details"},
        {"APPIMAGE", std::nullopt},
    };
    EXPECT_EQ(appimage_env(env), expected);
    // Without APPDIR only the four names go.
    EXPECT_EQ(appimage_env({{"PATH", "/a:/b"}, {"OWD", "/x"}}),
              (std::vector<EnvChange>{{"OWD", std::nullopt}}));
}

// Undoes encode_powershell for ASCII text, where a character is its own byte followed by a zero
// byte: "A" is 0x41 0x00. A failed decode is reported and gives an empty text.
std::string decode_utf16le_base64(const std::string& text) {
    auto bytes = encoding::decode_canonical_base64(text);
    EXPECT_TRUE(bytes.has_value());
    std::string out;
    for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
        EXPECT_EQ((*bytes)[i + 1], 0);  // the test's texts are ASCII
        out += static_cast<char>((*bytes)[i]);
    }
    return out;
}

TEST(UpdateInstallTest, AWindowsInstallerRunsFromAnEncodedScriptAfterExit) {
    TempDir temp;
    // The apostrophe in the folder's name would end a PowerShell string early unless it is
    // doubled.
    auto downloaded = package_in(temp / "it's updates", "tovrin-launcher-1.2.0-setup.exe",
                                 "installer", LauncherPlatform::windows);
    // For this method the install just verifies the package and builds the plan, so the executable
    // needn't exist and the test needs no Windows.
    auto plan =
        install_update(downloaded, WindowsInstaller{"C:/Program Files/Tovrin/t.exe"}, 77, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->program, "powershell.exe");
    ASSERT_EQ(plan->args.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(plan->args.begin(), plan->args.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                        "-EncodedCommand"}));
    const std::string quoted =
        "'" + (temp / "it''s updates").string() + "/tovrin-launcher-1.2.0-setup.exe'";
    // The order of the script matters: the launcher must have ended before its files are replaced,
    // and the installer must finish before its package is removed and the new version starts.
    EXPECT_EQ(decode_utf16le_base64(plan->args[5]),
              "$ErrorActionPreference = 'Continue'\n"
              "Wait-Process -Id 77 -Timeout 300 -ErrorAction SilentlyContinue\n"
              "Start-Process -FilePath " +
                  quoted +
                  " -ArgumentList '/S' -Wait\n"
                  "Remove-Item -LiteralPath " +
                  quoted +
                  " -Force -ErrorAction SilentlyContinue\n"
                  "Start-Process -FilePath 'C:/Program Files/Tovrin/t.exe'\n");
    EXPECT_TRUE(plan->env.empty());
    EXPECT_TRUE(std::filesystem::exists(downloaded.path));  // PowerShell deletes it later
    EXPECT_EQ(quote_powershell("a'b"), "'a''b'");
}

// Packs `folder`'s entries with tar (-P keeps absolute and ".." names as given).
std::string tar_gz(const std::filesystem::path& folder, const std::string& names) {
    // The archive is written beside the folder, not in it, so that tar doesn't pack its own
    // output. `names` goes to the shell unquoted: it may hold several names and must bring its own
    // quotes where needed. The folder's path must not contain a single quote.
    const auto archive = folder.parent_path() / (folder.filename().string() + ".tar.gz");
    const std::string command = "cd '" + folder.string() + "' && tar -P -czf '" + archive.string() +
                                "' " + names + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
}

// Gives each test an installed bundle and a source folder holding its successor. The old and new
// bundles have differently named files, so a swap can be told from a merge.
class UpdateMacosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(bundle / "Contents");
        write_file(bundle / "Contents" / "old", "old");
        std::filesystem::create_directories(source / "Tovrin.app" / "Contents" / "MacOS");
        // The mode set next includes the set-user-ID bit, which the installed program must not
        // keep.
        write_file(source / "Tovrin.app" / "Contents" / "MacOS" / "tovrin", "new");
        ::chmod((source / "Tovrin.app" / "Contents" / "MacOS" / "tovrin").c_str(), 04755);
    }
    // The record is made from the finished archive, so verification passes and a refusal comes
    // from the archive's contents.
    std::expected<RestartPlan, UpdateError> install(const std::string& names) {
        auto downloaded = package_in(temp / "updates", "p.app.tar.gz", tar_gz(source, names),
                                     LauncherPlatform::macos);
        return install_update(downloaded, MacosApp{bundle}, 55, {});
    }
    // Checks the bundle's contents and also that nothing staged was left beside it; `name` tells
    // which case failed.
    void expect_untouched(const std::string& name) {
        EXPECT_EQ(read_file(bundle / "Contents" / "old"), "old") << name;
        EXPECT_EQ(folder_names(temp / "Applications"), std::vector<std::string>{"Tovrin.app"})
            << name;
    }

    // Must stay declared before the two paths, which are initialised from it.
    TempDir temp;
    std::filesystem::path bundle = temp / "Applications" / "Tovrin.app";
    std::filesystem::path source = temp / "source";
};

TEST_F(UpdateMacosTest, TheBundleIsSwappedAndOpenedAgain) {
    auto plan = install("Tovrin.app");
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const auto program = bundle / "Contents" / "MacOS" / "tovrin";
    EXPECT_EQ(read_file(program), "new");
    EXPECT_EQ(mode_of(program), std::filesystem::perms(0755));  // setuid dropped
    // A file of the old version must not survive, so the bundle is replaced as a whole.
    EXPECT_FALSE(std::filesystem::exists(bundle / "Contents" / "old"));
    EXPECT_EQ(folder_names(temp / "Applications"), std::vector<std::string>{"Tovrin.app"});
    EXPECT_TRUE(folder_names(temp / "updates").empty());
    // A bundle is a folder, which sh can't exec, so the script hands it to open.
    EXPECT_EQ(plan->args[1],
              R"(while kill -0 "$1" 2>/dev/null; do sleep 0.2; done; exec open -n "$2")");
    EXPECT_EQ(plan->args[4], bundle.string());
}

TEST_F(UpdateMacosTest, ArchivesThatAreRefusedLeaveTheBundle) {
    write_file(source / "README", "x");
    // A symbolic link whose name ends in .app must not count as the bundle.
    std::filesystem::create_directory_symlink("Tovrin.app", source / "Link.app");
    std::filesystem::create_directories(source / "Other.app");
    // Any archive that packs the whole of Tovrin.app now carries this link out of the archive. The
    // first case therefore names Contents/MacOS alone, to get as far as the count of bundles.
    std::filesystem::create_directory_symlink("/etc", source / "Tovrin.app" / "Contents" / "etc");
    struct Case {
        std::string names;
        std::string message_start;
    };
    // The last name climbs from MacOS through Contents and Tovrin.app back to the source folder's
    // README. It stays inside the tree and is refused all the same. Where a message ends after
    // "didn't unpack: ", the rest is left unchecked.
    const Case cases[] = {
        {"Tovrin.app/Contents/MacOS README",
         "the update is invalid: the update archive must hold exactly one .app"},
        {"Link.app", "the update is invalid: the update archive must hold exactly one .app"},
        {"Tovrin.app Other.app",
         "the update is invalid: the update archive didn't unpack: Tovrin.app/Contents/etc links "
         "outside the archive"},
        {"'" + (source / "README").string() + "'",
         "the update is invalid: the update archive didn't unpack: "},
        {"Tovrin.app/Contents/MacOS/../../../README",
         "the update is invalid: the update archive didn't unpack: "},
    };
    for (const auto& c : cases) {
        auto plan = install(c.names);
        ASSERT_FALSE(plan.has_value()) << c.names;
        EXPECT_TRUE(plan.error().message().starts_with(c.message_start))
            << c.names << ": " << plan.error().message();
        expect_untouched(c.names);
    }
    // With the link gone the archive unpacks, so the refusal now comes from finding two bundles.
    std::filesystem::remove(source / "Tovrin.app" / "Contents" / "etc");
    auto two = install("Tovrin.app Other.app");
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error().message(),
              "the update is invalid: the update archive must hold exactly one .app");
    expect_untouched("two bundles");
}

}  // namespace
}  // namespace update::install

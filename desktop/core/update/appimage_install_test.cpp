// The AppImage install on real files: a package beside the AppImage becomes the AppImage
// through a second link, any other through a verified copy, and either way the installed file
// is a whole, verified, executable file of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "test_service.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "update/http.h"
#include "update/install.h"

namespace update::install {
namespace {

using core::testing::folder_names;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A folder on another file system than the temporary folder (a memory file system), removed
// with its content; absent where the machine has none.
class OtherFileSystemDir {
  public:
    OtherFileSystemDir() {
        std::string pattern = "/dev/shm/tovrin-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~OtherFileSystemDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;

    // The folder, when it lies on another file system than `than`.
    std::optional<std::filesystem::path> apart_from(const std::filesystem::path& than) const {
        struct stat here {};
        struct stat there {};
        if (path_.empty() || ::stat(path_.c_str(), &here) != 0 ||
            ::stat(than.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
            return std::nullopt;
        }
        return path_;
    }

  private:
    std::filesystem::path path_;
};

class UpdateAppImageInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(apps);
        write_file(image, "old launcher");
    }

    // A verified package of `bytes` in `folder`, as the download leaves it.
    DownloadedUpdate package_in(const std::filesystem::path& folder, const std::string& bytes) {
        std::filesystem::create_directories(folder);
        const auto path = folder / "tovrin-launcher-1.2.0.AppImage";
        write_file(path, bytes);
        LauncherUpdate update;
        update.version = "1.2.0";
        update.platform = LauncherPlatform::linux;
        update.sha256 = testing::sha256_of(bytes);
        update.size = {bytes.size()};
        return {update, path};
    }

    // What a second name of a file costs the installed launcher if it stays.
    void expect_sole_name(const std::string& name) {
        const auto st = stat_of(image);
        EXPECT_EQ(st.st_nlink, 1u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << name;
    }

    TempDir temp;
    std::filesystem::path apps = temp / "apps";
    std::filesystem::path image = apps / "Tovrin.AppImage";
    const std::string bytes = std::string(300000, 'n') + "new launcher";
};

TEST_F(UpdateAppImageInstallTest, LinksAPackageBesideItAndCopiesAnyOther) {
    OtherFileSystemDir shm;
    struct Case {
        std::string name;
        std::optional<std::filesystem::path> folder;
        // Run on the package before the install; true when it may then be linked.
        std::function<bool(const std::filesystem::path&)> prepare;
    };
    const Case cases[] = {
        {"same file system", temp / "updates", [](const auto&) { return true; }},
        {"another file system", shm.apart_from(temp.path()), [](const auto&) { return false; }},
        {"package with a second name", temp / "updates2",
         [&](const std::filesystem::path& package) {
             std::filesystem::create_hard_link(package, temp / "second name");
             return false;
         }},
        {"package name a symbolic link", temp / "updates3",
         [&](const std::filesystem::path& package) {
             std::filesystem::rename(package, temp / "link target");
             std::filesystem::create_symlink(temp / "link target", package);
             return false;
         }},
    };
    for (const auto& c : cases) {
        if (!c.folder) {
            std::cout << "no second file system here: " << c.name << " not run\n";
            continue;
        }
        write_file(image, "old launcher");
        const auto downloaded = package_in(*c.folder, bytes);
        const bool linkable = c.prepare(downloaded.path);
        const ino_t package_inode = stat_of(downloaded.path).st_ino;

        auto plan = install_update(downloaded, AppImage{image}, 4242, {});
        ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
        EXPECT_EQ(read_file(image), bytes) << c.name;
        EXPECT_EQ(stat_of(image).st_ino == package_inode, linkable) << c.name;
        expect_sole_name(c.name);
        EXPECT_EQ(folder_names(apps), std::vector<std::string>{"Tovrin.AppImage"}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(downloaded.path)))
            << c.name;
    }
    // The names the install did not own are left, and writing them leaves the launcher alone.
    write_file(temp / "second name", "changed");
    write_file(temp / "link target", "changed");
    EXPECT_EQ(read_file(image), bytes);
}

TEST_F(UpdateAppImageInstallTest, AGroupFolderGetsACopyWithItsGroup) {
    // A folder that gives new files its group, other than this user's: a link would keep the
    // package's group, so the package is copied.
    const gid_t other_group = ::getegid() == 0 ? 65534 : 0;
    if (::chown(apps.c_str(), static_cast<uid_t>(-1), other_group) != 0 ||
        ::chmod(apps.c_str(), 02755) != 0) {
        GTEST_SKIP() << "this user cannot give a folder another group";
    }
    const auto downloaded = package_in(temp / "updates", bytes);
    const ino_t package_inode = stat_of(downloaded.path).st_ino;
    auto plan = install_update(downloaded, AppImage{image}, 4242, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(read_file(image), bytes);
    EXPECT_NE(stat_of(image).st_ino, package_inode);
    EXPECT_EQ(stat_of(image).st_gid, other_group);
    expect_sole_name("group folder");
}

TEST_F(UpdateAppImageInstallTest, AChangedPackageIsNeitherLinkedNorCopiedInPlace) {
    OtherFileSystemDir shm;
    for (const auto& folder : {std::optional(temp / "updates"), shm.apart_from(temp.path())}) {
        if (!folder) {
            continue;
        }
        write_file(image, "old launcher");
        const auto downloaded = package_in(*folder, bytes);
        write_file(downloaded.path, bytes.substr(0, bytes.size() - 1) + "!");

        auto got = install_update(downloaded, AppImage{image}, 4242, {});
        ASSERT_FALSE(got.has_value()) << *folder;
        EXPECT_EQ(got.error().code(), "mismatch");
        EXPECT_EQ(read_file(image), "old launcher");
        EXPECT_EQ(folder_names(apps), std::vector<std::string>{"Tovrin.AppImage"});
        // The package keeps its one name and stays as it was, not executable.
        const auto package = stat_of(downloaded.path);
        EXPECT_EQ(package.st_nlink, 1u);
        EXPECT_EQ(package.st_mode & 0111, 0u);
    }
}

TEST_F(UpdateAppImageInstallTest, ALaterDownloadNeverWritesIntoTheInstalledFile) {
    core::testing::trust_test_ca();
    testing::UpdateService service;
    auto client = http::UpdateClient::create(service.base_url(), "tovrin-launcher/0.1.0");
    ASSERT_TRUE(client.has_value());
    const auto updates = temp / "updates";
    const auto downloaded = package_in(updates, bytes);
    ASSERT_TRUE(install_update(downloaded, AppImage{image}, 4242, {}).has_value());
    // As if the package's deletion had failed: its name is a second name of the launcher.
    std::filesystem::create_hard_link(image, downloaded.path);

    // The same version again: the download writes its partial file and renames it over the name.
    const std::string again = "downloaded again";
    const auto spec = service.offer("1.2.0", "p", again);
    LauncherUpdate update = downloaded.update;
    update.url = spec.url;
    update.sha256 = spec.sha256;
    update.size = {spec.size};
    auto got = http::download(*client, update, updates, {});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->path, downloaded.path);
    EXPECT_EQ(read_file(got->path), again);
    EXPECT_EQ(read_file(image), bytes);
    expect_sole_name("after a later download");
}

}  // namespace
}  // namespace update::install

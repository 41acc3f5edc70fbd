/*
 * Checks the identity functions against real files in temporary folders and against fixed inputs.
 * The UUID tests look at the version and variant digits, and the device id tests follow the stored
 * file through reuse, replacement, permissions and a folder that can't be written. Names and
 * machine ids go through the variants that take their input as an argument, so the results don't
 * depend on the computer running the tests.
 */
#include "device/device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "contracts/encoding.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

TEST(RandomUuid, VersionAndVariant) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = offline::random_uuid();
        EXPECT_TRUE(encoding::is_valid_uuid(id)) << id;
        // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit; index 19,
        // five further on, opens the fourth group and holds the variant.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
    const std::array<unsigned char, 16> ones{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(offline::uuid_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(DeviceId, KeepsAGoodFileReplacesABadOne) {
    TempDir dir;
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    write_file(dir / "device-id", "  " + id + "\n ");
    EXPECT_EQ(offline::device_id(dir.path()), id);
    // The padding is trimmed only in the returned id; a good file is not rewritten.
    EXPECT_EQ(read_file(dir / "device-id"), "  " + id + "\n ");

    // The second text is the good id in upper case, which is not accepted as a stored id and so is
    // replaced too.
    for (std::string bad :
         {std::string("hello"), std::string("0F8FAD5B-D9CB-469F-A165-70867728950E")}) {
        write_file(dir / "device-id", bad);
        auto made = offline::device_id(dir.path());
        ASSERT_TRUE(made);
        EXPECT_NE(*made, id);
        EXPECT_TRUE(encoding::is_valid_uuid(*made));
        EXPECT_EQ(read_file(dir / "device-id"), *made);
    }
}

TEST(DeviceId, NewFolderIsPrivateAndFileOwnerOnly) {
    TempDir dir;
    const auto data = dir / "a" / "data";
    auto id = offline::device_id(data);
    ASSERT_TRUE(id);
    EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(
        std::filesystem::status(data / "device-id").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The second call finds the file the first one wrote, so both ids must match.
    EXPECT_EQ(offline::device_id(data), id);
}

TEST(DeviceId, ReadOnlyFolderFails) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0555);  // no one but the superuser may write, and the caller isn't
    const std::string outcome = core::testing::as_unprivileged_user(
        [&] { return offline::device_id(dir.path()) ? "made" : "failed"; });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(outcome, "failed");
}

TEST(DeviceName, Table) {
    // Blank and control-only names end up empty and take the fallback. The lone byte 0xff is not
    // UTF-8 and becomes U+FFFD, which is ef bf bd when encoded.
    struct Case {
        std::string host;
        std::string name;
    } cases[] = {
        {"", "This computer"},
        {"   ", "This computer"},
        {"\x01\x02\x7f", "This computer"},
        {"game\tbox", "gamebox"},
        {"  box  ", "box"},
        {std::string(150, 'h'), std::string(100, 'h')},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offline::device_name_from(c.host), c.name) << c.host;
    }
    EXPECT_FALSE(offline::device_name().empty());
}

TEST(MachineId, SourcesInOrder) {
    TempDir dir;
    const std::array<std::filesystem::path, 2> sources = {dir / "etc", dir / "dbus"};
    EXPECT_EQ(offline::machine_id_from(sources), "");
    // With "etc" still absent, the lookup moves on to the second source; once both exist the first
    // one wins.
    write_file(dir / "dbus", "second\n");
    EXPECT_EQ(offline::machine_id_from(sources), "second");
    write_file(dir / "etc", "abc\n");
    EXPECT_EQ(offline::machine_id_from(sources), "abc");
}

}  // namespace

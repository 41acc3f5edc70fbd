// The cloud-save sync onto a save folder on a share whose server fails to keep the first part
// of a large download (bindfs, the drive-fault preload failing that part's flush): the kernel
// reports the loss once, to that flush, so it is the download's failure and the local save stays.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "saves/sync.h"
#include "sync_fixture.h"
#include "testing/fixture_required.h"
#include "testing/stuck_drive.h"

namespace saves::sync {
namespace {

using core::testing::read_file;
using core::testing::StuckDrive;
using core::testing::write_file;
using test::answer;
using test::Computer;
using test::kind;
using test::SaveSyncTest;
using test::slug;

TEST_F(SaveSyncTest, APartFlushThatFailsOnAShareKeepsTheLocalSave) {
    Computer pc(dir.path(), "pc");
    const std::filesystem::path store = dir.path() / "store";
    StuckDrive drive(store, pc.saves, {.fail_first_flush_of = "world.sav"});
    if (!drive.mounted()) {
        TOVRIN_FIXTURE_UNAVAILABLE(drive.error());
    }
    write_file(pc.saves / "world.sav", "mine");
    ASSERT_EQ(kind(push(pc.engine, client.get(), slug)), "uploaded");
    const auto before = pc.state();
    const std::size_t size = std::size_t{12} << 20;
    cloud_head({{"world.sav", std::string(size, 't')}});

    const auto result = sync(pc.engine, client.get(), slug);
    const std::string kept = read_file(store / "world.sav");
    ASSERT_FALSE(result.has_value())
        << answer(result) << ", and the file's first part is zeros: "
        << (kept.size() == size && kept.find_first_not_of('\0') >= (std::size_t{4} << 20));
    EXPECT_EQ(result.error().code(), "io");
    EXPECT_TRUE(result.error().message().starts_with(
        "The save files couldn't be written, so the local save was kept: "))
        << result.error().message();
    EXPECT_EQ(kept, "mine");
    EXPECT_EQ(pc.state(), before);
}

}  // namespace
}  // namespace saves::sync

// The put-back records' folder as the launcher's own: one made to refuse the launcher's user
// keeps every other root's record through the reads, writes and clears of one root.
#include "put_back.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace saves::detail {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

TEST(PutBackRecords, AFolderOfRecordsThatRefusesItsOwnerKeepsTheOtherRootsRecords) {
    struct Case {
        std::string name;
        mode_t mode;
        // Done to root "a": its record goes, or a new one is written.
        std::function<bool(const fs::path& play)> act;
    };
    const Case cases[] = {
        {"clear in a read-only folder", 0500,
         [](const fs::path& play) { return clear_put_back(play, "/saves/a").has_value(); }},
        {"write in a read-only folder", 0500,
         [](const fs::path& play) {
             return write_put_back(play, {"/saves/a", "1:2"}).has_value();
         }},
        {"read in a folder closed to all", 0000,
         [](const fs::path& play) { return read_put_back(play, "/saves/a").has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The launcher's user owns its play folder; as root, the child below is that user.
        const fs::path play = tmp / "play";
        fs::create_directories(play);
        ::chmod(tmp.path().c_str(), 0755);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(play.c_str(), core::testing::unprivileged_uid,
                              core::testing::unprivileged_gid),
                      0);
        }
        const std::string outcome = core::testing::as_unprivileged_user([&]() -> std::string {
            if (!write_put_back(play, {"/saves/a", "1:2"}) ||
                !write_put_back(play, {"/saves/b", "1:2"})) {
                return "records not written";
            }
            ::chmod(put_back_path(play, "/saves/a").parent_path().c_str(), c.mode);
            const bool acted = c.act(play);
            const auto other = read_put_back(play, "/saves/b");
            if (!other || other->root != "/saves/b" || other->fileSystem != "1:2") {
                return "the other root's record is gone";
            }
            return acted ? "ok" : "not done";
        });
        EXPECT_EQ(outcome, "ok");
        ::chmod((play / "put-back").c_str(), 0700);  // for the folder's removal
    }
}

}  // namespace
}  // namespace saves::detail

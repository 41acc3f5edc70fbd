// For the save sync tests: a reference server with one game that has cloud saves, computers
// with their own home and launcher data on one account, and the fixture over both. The code
// lives in sync_fixture.cpp, so each test file compiles only these declarations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "refserver_fixture.h"
#include "saves/archive.h"
#include "saves/sync.h"
#include "testing/mounts.h"
#include "testing/stuck_drive.h"
#include "testing/temp_dir.h"

namespace saves::sync::test {

inline constexpr std::string_view slug = "my-game";
inline constexpr std::string_view alice = "refserver-token-alice";
inline constexpr std::string_view platform = "linux-x64";

// The game's cloud-save rules as the catalogue gives them.
api::CloudSaves rules();
// A second game of the same account, its saves in "{home}/.other-game".
inline constexpr std::string_view other_slug = "other-game";
api::CloudSaves other_rules();

// Moves a second at every reading of the wall time; the monotonic time stands still.
class StepClock final : public core::Clock {
  public:
    std::int64_t now_ms() const override { return now.fetch_add(1000); }
    time_point steady_now() const override { return {}; }
    mutable std::atomic<std::int64_t> now{1'767'225'600'000};  // 2026-01-01
};

// One computer: its home with the save folder, its launcher data and its engine.
struct Computer {
    Computer(const std::filesystem::path& base, std::string name);
    // The state the syncs work on: a held one over the file.
    SyncState state() const;
    // The state file alone, as a restart would find it.
    SyncState stored() const;

    std::filesystem::path home;
    std::filesystem::path saves;
    SaveSync engine;
};

// A drive of its own at the computer's save folder, its files kept beside the computer's home.
core::testing::Drive drive_at(const Computer& pc);
// The sentence of the save folder that isn't there as it was.
std::string drive_away(const Computer& pc);
// Save files by name below a folder, with their content.
using Files = std::map<std::string, std::string>;
// Each file below `root`; none when it isn't there.
Files files_below(const std::filesystem::path& root);

// The slots of my-game as the server lists them, as JSON.
std::string slots(const api::ApiClient& client);

// The outcome's kind, or "error CODE".
std::string kind(const std::expected<ipc::SyncOutcome, core::CoreError>& result);
// "CODE: MESSAGE"; for a result, the outcome's kind or its error so.
std::string answer(const core::CoreError& error);
std::string answer(const std::expected<ipc::SyncOutcome, core::CoreError>& result);

// Whether `running` ended within `guard`, a hang guard far above any bound; when not, `drive`
// answers again, so that it ends and the test goes on to fail instead of hanging.
template <class Result>
bool ends_within(const std::future<Result>& running, core::testing::StuckDrive& drive,
                 std::chrono::seconds guard) {
    if (running.wait_for(guard) == std::future_status::ready) {
        return true;
    }
    drive.resume();
    return false;
}

// The answer of a sync on a save folder whose drive answers again, once the touches it left
// waiting have ended: until then the folder counts as stuck and is given up on at once.
std::string answer_once_answering(const SaveSync& engine, const api::ApiClient& client);

class SaveSyncTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // Makes `files` the cloud head as another computer's upload; gives the revision JSON.
    std::string cloud_head(const std::vector<UnpackedFile>& files, std::string overrides = "");
    // The same with archive bytes as they are, which no honest computer may have packed.
    std::string cloud_archive(std::string_view archive, std::string overrides = "");
    static std::string base64(std::string_view bytes);
    void fault(std::string rule);

    core::testing::TempDir dir;
    std::unique_ptr<testing::RefServer> server;
    std::shared_ptr<api::ApiClient> client;
};

}  // namespace saves::sync::test

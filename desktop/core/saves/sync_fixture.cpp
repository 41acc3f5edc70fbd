// The save sync tests' computers and fixture, compiled once for both test files.
#include "sync_fixture.h"

#include <thread>

#include "api/client.h"
#include "json/json.h"
#include "saves/sync_state.h"

namespace saves::sync::test {
namespace {

using core::testing::TempDir;
using core::testing::write_file;

// The rules here and those in rules() and other_rules() have to agree: the server works from this
// text, while a Computer records rules() directly and never reads the catalogue.
constexpr std::string_view catalogue = R"({
  "games": [{"id": "00000000-0000-4000-8000-000000000001", "slug": "my-game", "title": "My Game",
             "cloudSaves": {"enabled": true, "unity": null,
                            "platforms": {"linux-x64": {"root": "{home}/.my-game",
                                                        "include": ["**"], "exclude": ["*.tmp"]}}}},
            {"id": "00000000-0000-4000-8000-000000000002", "slug": "other-game",
             "title": "Other Game",
             "cloudSaves": {"enabled": true, "unity": null,
                            "platforms": {"linux-x64": {"root": "{home}/.other-game",
                                                        "include": ["**"], "exclude": []}}}}],
  "grants": [{"user": "alice", "game": "my-game", "source": "grant"},
             {"user": "alice", "game": "other-game", "source": "grant"}]
})";

}  // namespace

api::CloudSaves rules() {
    return api::CloudSaves{
        true,
        std::nullopt,
        {{"linux-x64", api::SaveLocation{"{home}/.my-game", {"**"}, {"*.tmp"}}}}};
}

api::CloudSaves other_rules() {
    return api::CloudSaves{
        true, std::nullopt, {{"linux-x64", api::SaveLocation{"{home}/.other-game", {"**"}, {}}}}};
}

// The name picks the folders: with base /t and name "pc", home is /t/home-pc and the engine's data
// /t/data-pc/play. A test that wants a small disk under either mounts it there first. A second
// Computer of the same name finds the first one's files, which is how a restart is played. `home`
// has to stay declared before `saves` and `engine`, as both are built from it.
Computer::Computer(const std::filesystem::path& base, std::string name)
    : home(base / ("home-" + name)),
      saves(home / ".my-game"),
      engine(base / ("data-" + name) / "play", name,
             roots::SaveRootDirs{home, home / "Documents", roots::OsKind::linux},
             std::make_shared<StepClock>()) {
    std::filesystem::create_directories(saves);
    (void)record_rules(engine, slug, rules(), platform);  // on a full data disk: held
}

SyncState Computer::state() const {
    return load_state(engine, slug);
}

// Reads the file past the engine, so a record that is only held in memory does not show. No file,
// or one that doesn't parse, gives an empty state.
SyncState Computer::stored() const {
    const auto path = state_path(engine.play_dir(), slug);
    if (!std::filesystem::exists(path)) {
        return {};
    }
    return json::read<SyncState>(core::testing::read_file(path)).value_or(SyncState{});
}

// For home /t/home-pc the files lie in /t/drive-home-pc, outside the save folder that the drive
// covers.
core::testing::Drive drive_at(const Computer& pc) {
    constexpr std::uint64_t bytes = 1024 * 1024;
    return {pc.home.parent_path() / ("drive-" + pc.home.filename().string()), pc.saves, bytes};
}

std::string drive_away(const Computer& pc) {
    return "The save folder " + pc.saves.string() +
           " isn't there as it was at the last sync (its drive may not be mounted), so nothing "
           "was changed and your cloud saves stay as they are. If that drive is gone for good, "
           "choose Keep the cloud's to download your cloud save into the folder as it is now. "
           "If you deleted the folder yourself, choose Keep the cloud's to get your saves back, "
           "or make the folder again on the same disk to start over with no saves.";
}

// Keys are relative to the root, such as "more/b.sav". Folders get no entry, so an empty one
// leaves no trace.
Files files_below(const std::filesystem::path& root) {
    Files files;
    // The iterator would throw on a missing root.
    if (!std::filesystem::exists(root)) {
        return files;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(root).string()] =
                core::testing::read_file(entry.path());
        }
    }
    return files;
}

std::string slots(const api::ApiClient& client) {
    const auto listed = client.save_slots(slug);
    return listed ? json::write(*listed) : "error " + listed.error().message();
}

std::string kind(const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
    if (!result) {
        return "error " + result.error().code();
    }
    // Each outcome type must have a `kind` with a `text`, or this doesn't compile.
    return std::visit([](const auto& v) { return std::string(v.kind.text); }, *result);
}

// The code comes first because answer_once_answering recognises a stuck folder by that prefix.
std::string answer(const core::CoreError& error) {
    return error.code() + ": " + error.message();
}

std::string answer(const std::expected<ipc::SyncOutcome, core::CoreError>& result) {
    return result ? kind(result) : answer(result.error());
}

// Each try is a real sync, so the one that gets through has already done its work when this
// returns. After 20 seconds the last refusal is returned, for the caller's comparison to show.
std::string answer_once_answering(const SaveSync& engine, const api::ApiClient& client) {
    std::string answered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answered = answer(sync(engine, &client, slug));
    } while (answered.starts_with("save-root-not-answering") &&
             std::chrono::steady_clock::now() < until);
    return answered;
}

// A failed ASSERT here keeps the test body from running, so tests use `server` and `client`
// without checking them.
void SaveSyncTest::SetUp() {
    server = std::make_unique<testing::RefServer>(dir / "server", catalogue);
    ASSERT_TRUE(server->ok()) << "the reference server did not start: " << server->error();
    client = server->client(alice);
    ASSERT_NE(client, nullptr);
}

std::string SaveSyncTest::cloud_head(const std::vector<UnpackedFile>& files,
                                     std::string overrides) {
    // Lives until the return expression is done, so the files are still there while they are
    // fingerprinted and packed.
    TempDir other;
    for (const auto& f : files) {
        std::filesystem::create_directories((other / f.name).parent_path());
        write_file(other / f.name, f.data);
    }
    return cloud_archive(*pack(*fingerprint(other.path(), {}, {})), std::move(overrides));
}

// `overrides` is pasted in right after the archive's closing quote, so unless empty it must start
// with a comma and hold JSON members.
std::string SaveSyncTest::cloud_archive(std::string_view archive, std::string overrides) {
    return server->control(net::Method::post, "/saves",
                           R"({"account":"alice","game":"my-game","archiveBase64":")" +
                               base64(archive) + "\"" + overrides + "}");
}

std::string SaveSyncTest::base64(std::string_view bytes) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs under two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a signed char such as 0xFF would become negative and spoil the table
        // index. "Man" gives 0x4D616E, then "TWFu".
        const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                       std::uint8_t(bytes[i + 2]);
        out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
    }
    // One byte left gives two characters and two pads, "M" to "TQ=="; two give three and one, "Ma"
    // to "TWE=". A multiple of three, or no input, takes neither branch.
    if (i + 1 == bytes.size()) {
        const auto n = std::uint8_t(bytes[i]) << 16;
        out += {table[n >> 18], table[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
    }
    return out;
}

void SaveSyncTest::fault(std::string rule) {
    server->control(net::Method::post, "/faults", std::move(rule));
}

}  // namespace saves::sync::test

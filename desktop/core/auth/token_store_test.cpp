/*
 * Exercises the encrypted file store on real temporary folders, and the start-up choice against a
 * keychain entry held in memory. Several file tests save through one store object and load through
 * another, so the result has to come from disk. The choice tests give pick_store an opener that
 * returns a shared fake entry, which lets them set up failures beforehand and look at the secret
 * afterwards.
 */
#include "auth/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/results.h"
#include "testing/fsync_trace.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace {

using namespace auth::store;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

std::filesystem::perms mode(const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

TEST(EncryptedFileStoreTest, SaveCreatesPrivateFilesAndLoads) {
    TempDir dir;
    const auto data = dir / "data";
    EncryptedFileStore store(data, "machine-a");
    EXPECT_EQ(store.load().value(), std::optional<std::string>());
    ASSERT_TRUE(store.save("{\"session\":1}"));
    EXPECT_EQ(mode(data), std::filesystem::perms::owner_all);
    EXPECT_EQ(read_file(data / "session.key").size(), 32u);
    // The text is 13 bytes long, and sealing adds 28 to it, the same 28 that an empty text takes
    // up in ShortFiles.
    EXPECT_EQ(read_file(data / "session.enc").size(), 13u + 28u);
    EXPECT_EQ(mode(data / "session.key"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(mode(data / "session.enc"),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(store.load().value(), std::optional<std::string>("{\"session\":1}"));
    EXPECT_FALSE(std::filesystem::exists(data / "session.tmp"));
    EXPECT_EQ(read_file(data / "session.enc").find("session"), std::string::npos);
}

TEST(EncryptedFileStoreTest, EachFileIsFlushedAndThenItsFolder) {
    TempDir dir;
    const auto data = dir / "data";
    const auto trace = core::testing::traced_flushes([&] {
        if (!EncryptedFileStore(data, "m").save("s")) {
            ::_exit(1);
        }
    });
    ASSERT_EQ(trace.error, "");
    // The key file, then the session file: each through the same temporary name.
    const auto folder = std::filesystem::canonical(data).string();
    const auto temp = folder + "/session.tmp";
    // Flushing the temporary file puts its contents on disk, and flushing the folder afterwards
    // does the same for the new name; in the other order a power cut could lose the replacement.
    EXPECT_EQ(trace.flushed, (std::vector<std::string>{temp, folder, temp, folder}));
    EXPECT_EQ(EncryptedFileStore(data, "m").load().value(), std::optional<std::string>("s"));
}

TEST(EncryptedFileStoreTest, FreshNonceEverySaveSameKey) {
    TempDir dir;
    EncryptedFileStore store(dir.path(), "m");
    ASSERT_TRUE(store.save("same"));
    const auto key = read_file(dir / "session.key");
    const auto first = read_file(dir / "session.enc");
    ASSERT_TRUE(store.save("same"));
    // Equal text under an unchanged key still gives different bytes, while the key file of the
    // first save is kept.
    EXPECT_NE(read_file(dir / "session.enc"), first);
    EXPECT_EQ(read_file(dir / "session.key"), key);
    EXPECT_EQ(store.load().value(), std::optional<std::string>("same"));
}

TEST(EncryptedFileStoreTest, TamperingOrAnotherMachineReadsAsSignedOut) {
    TempDir dir;
    ASSERT_TRUE(EncryptedFileStore(dir.path(), "m").save("secret text"));
    const auto sealed = read_file(dir / "session.enc");
    // One bit is flipped in each byte in turn, so a change at any position has to be noticed; i
    // names the byte in a failure.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string flipped = sealed;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        write_file(dir / "session.enc", flipped);
        EXPECT_EQ(EncryptedFileStore(dir.path(), "m").load().value(), std::optional<std::string>())
            << i;
    }
    write_file(dir / "session.enc", sealed);
    // The same files under a different machine string read as no session; the later load with the
    // first string shows that the failed attempts left the files intact.
    EXPECT_EQ(EncryptedFileStore(dir.path(), "other").load().value(), std::optional<std::string>());
    EXPECT_EQ(EncryptedFileStore(dir.path(), "").load().value(), std::optional<std::string>());
    EXPECT_EQ(EncryptedFileStore(dir.path(), "m").load().value(),
              std::optional<std::string>("secret text"));
    // The damaged file stays until the next save replaces it.
    write_file(dir / "session.key", "short");
    EXPECT_EQ(EncryptedFileStore(dir.path(), "m").load().value(), std::optional<std::string>());
    EXPECT_EQ(read_file(dir / "session.key"), "short");
}

TEST(EncryptedFileStoreTest, ShortFiles) {
    TempDir dir;
    EncryptedFileStore store(dir.path(), "m");
    ASSERT_TRUE(store.save(""));
    EXPECT_EQ(read_file(dir / "session.enc").size(), 28u);
    // An empty text is a stored session, distinct from the empty optional that means none.
    EXPECT_EQ(store.load().value(), std::optional<std::string>(""));
    const auto sealed = read_file(dir / "session.enc");
    // All three lengths fall short of the 28 bytes that even an empty text needs, the last by a
    // single byte.
    for (std::size_t size : {0u, 12u, 27u}) {
        write_file(dir / "session.enc", sealed.substr(0, size));
        EXPECT_EQ(store.load().value(), std::optional<std::string>()) << size;
    }
}

TEST(EncryptedFileStoreTest, RemoveIsFineWithNothingThere) {
    TempDir dir;
    EncryptedFileStore store(dir.path(), "m");
    EXPECT_TRUE(store.remove());
    ASSERT_TRUE(store.save("x"));
    EXPECT_TRUE(store.remove());
    // The key file has to go as well as the sealed one, so nothing is left in the folder.
    EXPECT_EQ(core::testing::folder_names(dir.path()), std::vector<std::string>{});
}

TEST(EncryptedFileStoreTest, UnwritableFolderIsAnError) {
    TempDir dir;
    // The saver's own folder, which it may read and search but not write.
    if (::geteuid() == 0 && ::chown(dir.path().c_str(), core::testing::unprivileged_uid,
                                    core::testing::unprivileged_gid) != 0) {
        FAIL() << "cannot hand the folder to the unprivileged user";
    }
    ::chmod(dir.path().c_str(), 0500);
    const std::string outcome = core::testing::as_unprivileged_user([&] {
        auto saved = EncryptedFileStore(dir.path(), "m").save("x");
        return saved ? std::string("saved") : saved.error();
    });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(outcome, "Permission denied");
}

TEST(EncryptedFileStoreTest, ReadsAFileSealedByPythonCryptography) {
    TempDir dir;
    const auto script = std::filesystem::path(std::getenv("TOVRIN_SOURCE_DIR")) /
                        "desktop/core/auth/testdata/seal_session.py";
    // The single quotes keep the shell from consuming the double quotes inside the JSON text.
    const std::string command = "python3 '" + script.string() + "' '" + dir.path().string() +
                                "' machine-x '{\"person\":1}'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(EncryptedFileStore(dir.path(), "machine-x").load().value(),
              std::optional<std::string>("{\"person\":1}"));
}

// A keychain entry in memory, with failures to order.
struct FakeEntry : KeychainEntry {
    // No value stands for an entry without a secret, which read reports as success.
    std::optional<std::string> secret;
    // While set, read, write and erase all fail and leave the secret unchanged.
    bool broken = false;
    std::expected<std::optional<std::string>, std::string> read() override {
        if (broken) {
            return std::unexpected("keychain: locked");
        }
        return secret;
    }
    std::expected<void, std::string> write(std::string_view text) override {
        if (broken) {
            return std::unexpected("keychain: locked");
        }
        secret = std::string(text);
        return {};
    }
    std::expected<bool, std::string> erase() override {
        if (broken) {
            return std::unexpected("keychain: locked");
        }
        // exchange clears the secret and hands back the old one, so the result is true when there
        // was something to erase, and a second erase gives false.
        return std::exchange(secret, std::nullopt).has_value();
    }
};

TEST(PickStore, BrokenKeychainMeansTheFileStore) {
    TempDir dir;
    auto files = std::make_shared<EncryptedFileStore>(dir.path(), "m");
    auto entry = std::make_shared<FakeEntry>();
    // The opener still delivers an entry here, so it is the trial read in probe_keychain that
    // fails and sends pick_store back to the files.
    entry->broken = true;
    auto store = pick_store(files, [&] { return entry; });
    EXPECT_EQ(store->kind(), TokenStoreKind::encrypted_file);
}

TEST(PickStore, MigratesIntoAnEmptyKeychainOnce) {
    TempDir dir;
    auto files = std::make_shared<EncryptedFileStore>(dir.path(), "m");
    ASSERT_TRUE(files->save("stored"));
    auto entry = std::make_shared<FakeEntry>();
    auto store = pick_store(files, [&] { return entry; });
    EXPECT_EQ(store->kind(), TokenStoreKind::keychain);
    EXPECT_EQ(entry->secret, "stored");
    EXPECT_EQ(core::testing::folder_names(dir.path()), std::vector<std::string>{});
    // A second start changes nothing.
    auto again = pick_store(files, [&] { return entry; });
    // The files are gone by now, so migrate_to_keychain returns before touching the keychain and
    // the secret stays.
    EXPECT_EQ(again->load().value(), std::optional<std::string>("stored"));
}

TEST(PickStore, KeychainSessionWinsAndFilesStay) {
    TempDir dir;
    auto files = std::make_shared<EncryptedFileStore>(dir.path(), "m");
    ASSERT_TRUE(files->save("from file"));
    auto entry = std::make_shared<FakeEntry>();
    entry->secret = "from keychain";
    auto store = pick_store(files, [&] { return entry; });
    EXPECT_EQ(store->load().value(), std::optional<std::string>("from keychain"));
    // migrate_to_keychain stops at the existing secret, before its save and remove, so both
    // sessions survive side by side.
    EXPECT_EQ(files->load().value(), std::optional<std::string>("from file"));
}

}  // namespace

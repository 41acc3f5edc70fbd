// The token store against a real Secret Service (gnome-keyring in a private D-Bus session,
// started by testdata/with_keyring.sh) and against a bus address where nothing listens.
// TOVRIN_KEYRING says which of the two this run has.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/token_store.h"
#include "ipc/results.h"
#include "testing/temp_dir.h"

namespace {

using namespace auth::store;
using core::testing::TempDir;

bool has_keyring() {
    const char* mode = std::getenv("TOVRIN_KEYRING");
    return mode != nullptr && std::string_view(mode) == "1";
}

std::shared_ptr<KeychainEntry> entry() {
    return secret_service_entry(std::chrono::seconds(5));
}

TEST(SecretService, PickStoreFollowsTheBus) {
    TempDir dir;
    auto files = std::make_shared<EncryptedFileStore>(dir.path(), "m");
    ASSERT_TRUE(files->save("from file"));
    auto store = pick_store(files, entry);
    if (!has_keyring()) {
        EXPECT_EQ(store->kind(), TokenStoreKind::encrypted_file);
        EXPECT_EQ(store->load().value(), std::optional<std::string>("from file"));
        return;
    }
    // Migration into the empty keychain; the files are gone.
    EXPECT_EQ(store->kind(), TokenStoreKind::keychain);
    EXPECT_EQ(store->load().value(), std::optional<std::string>("from file"));
    EXPECT_EQ(core::testing::folder_names(dir.path()), std::vector<std::string>{});

    // A second start changes nothing; a file written later is not read.
    auto later = std::make_shared<EncryptedFileStore>(dir.path(), "m");
    ASSERT_TRUE(later->save("another"));
    auto again = pick_store(later, entry);
    EXPECT_EQ(again->load().value(), std::optional<std::string>("from file"));
    EXPECT_EQ(later->load().value(), std::optional<std::string>("another"));

    ASSERT_TRUE(again->save("replaced"));
    EXPECT_EQ(again->load().value(), std::optional<std::string>("replaced"));
    ASSERT_TRUE(again->remove());
    EXPECT_EQ(again->load().value(), std::optional<std::string>());
    EXPECT_TRUE(again->remove());
}

TEST(SecretService, ProbeWithoutServiceIsAKeychainText) {
    if (has_keyring()) {
        GTEST_SKIP();
    }
    auto probe = probe_keychain(entry);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().rfind("keychain: ", 0), 0u) << probe.error();
}

}  // namespace

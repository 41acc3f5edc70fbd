// The account plugin with the product's token store on a real Secret Service (gnome-keyring in
// a private D-Bus session, started by desktop/core/auth/testdata/with_keyring.sh): the status
// names the keychain, and signing out deletes what is kept there, readable or not.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account_plugin_fixture.h"
#include "json/json.h"

namespace tovrin_launcher_lib {
namespace {

using namespace std::chrono_literals;
using account_testing::AccountLauncher;
using account_testing::signed_out;

std::string field(const shell::Reply& reply, std::string_view key) {
    auto value = json::parse(reply.json);
    const json::Value* found = value ? value->find(key) : nullptr;
    return found ? json::write(*found) : "";
}

TEST(AccountPluginKeychain, SignOutDeletesWhatTheKeychainKeeps) {
    const char* mode = std::getenv("TOVRIN_KEYRING");
    if (mode == nullptr || std::string_view(mode) != "1") {
        GTEST_SKIP() << "needs the private Secret Service of with_keyring.sh";
    }
    auth::store::KeychainStore keychain(auth::store::secret_service_entry(5000ms));
    ASSERT_TRUE(keychain.save("a session this launcher cannot read"));

    AccountLauncher l;
    l.product_store = true;
    l.start();
    const shell::Reply status = l.call("status");
    EXPECT_EQ(field(status, "tokenStore"), R"("keychain")");
    EXPECT_EQ(field(status, "signedIn"), "false");

    EXPECT_EQ(l.call("sign_out"), shell::Reply::null());
    EXPECT_EQ(l.events(), std::vector<std::string>{signed_out});
    EXPECT_EQ(keychain.load().value(), std::optional<std::string>());
    EXPECT_EQ(field(l.call("status"), "signedIn"), "false");
}

}  // namespace
}  // namespace tovrin_launcher_lib

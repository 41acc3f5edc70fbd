// For the sign-in service tests: a fixture that builds Auth against the small identity
// provider of auth_testing/provider.h, with an encrypted file store in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "api/plain_client.h"
#include "auth/oidc.h"
#include "auth_testing/provider.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace auth_testing {

class AuthTest : public ::testing::Test {
  protected:
    // GoogleTest calls this once per suite, before its first test, so the trust is in place before
    // any client is built.
    static void SetUpTestSuite() { core::testing::trust_test_ca(); }

    // The issuer and the desktop configuration address are overwritten whatever the caller passed,
    // while a client id already set is kept. The session goes to the service only; a test that
    // needs it in the store saves it itself.
    std::shared_ptr<Auth> make(std::optional<auth::Session> session = std::nullopt,
                               auth::AuthConfig config = {}) {
        config.issuer = provider.issuer();
        if (!config.client_id) {
            config.client_id = std::string(auth::placeholder_client_id);
        }
        config.desktop_config_url = provider.issuer() + "/auth/desktop";
        auto http = api::build_plain_client(20s, false);
        return std::make_shared<Auth>(auth::AuthParts{std::move(config), std::move(*http), store,
                                                      clock, std::move(session), dir.path()});
    }

    // Dereferences without checking, so call it only when a readable session has been stored.
    auth::Session stored() {
        auto text = store->load();
        return *auth::Session::deserialize(**text);
    }

    // Valid for an hour by default; a test passes start_secs - 1 for an expired one.
    static auth::Session session(std::optional<std::int64_t> expires = start_secs + 3600) {
        return auth::Session{api::Person{"u1", "Ada", std::nullopt}, "launcher", "rt-1", "at-1",
                             expires};
    }

    Provider provider;
    core::testing::TempDir dir;
    // Uses dir.path(), so `dir` has to be declared first.
    std::shared_ptr<auth::store::EncryptedFileStore> store =
        std::make_shared<auth::store::EncryptedFileStore>(dir.path(), "machine");
    std::shared_ptr<core::testing::ManualClock> clock =
        std::make_shared<core::testing::ManualClock>(start_secs * 1000);
};

}  // namespace auth_testing

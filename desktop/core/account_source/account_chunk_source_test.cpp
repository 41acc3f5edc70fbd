/*
 * Exercises the chunk source against a scripted HTTP server, and the error translation on its own.
 * The source gets its account from a lambda, so the tests can hand it nothing, or a small account
 * wrapping a real client, and count how often it asks. Calls then run through the real client, so
 * request, answer parsing and error translation are covered together, while the last test feeds
 * errors in directly from a table.
 */
#include "account_source/account_chunk_source.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/api_client.h"

namespace api {
namespace {

using download::ChunkSourceError;

class Account final : public ApiAccount {
  public:
    explicit Account(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}
    const ApiClient& api_client() const override { return *client_; }

  private:
    std::shared_ptr<ApiClient> client_;
};

TEST(AccountChunkSource, WithoutAnAccountFailsNotSignedInWithoutARequest) {
    core::testing::ScriptedServer server;
    // The provider exists but returns null, as when the account service cannot be had.
    AccountChunkSource source([] { return std::shared_ptr<const ApiAccount>(); });
    const std::vector<std::string> digests{"aa"};
    EXPECT_EQ(source
                  .current_build("celeste", contracts::Platform::linux_x64,
                                 contracts::GameChannel::stable)
                  .error(),
              ChunkSourceError{ChunkSourceError::NotSignedIn{}});
    EXPECT_EQ(source.chunk_urls("b1", digests).error(),
              ChunkSourceError{ChunkSourceError::NotSignedIn{}});
    // Here the std::function itself is empty, which must give the same error instead of throwing
    // on the call.
    AccountChunkSource empty(nullptr);
    EXPECT_EQ(empty.chunk_urls("b1", digests).error(),
              ChunkSourceError{ChunkSourceError::NotSignedIn{}});
    EXPECT_TRUE(server.requests().empty());
}

TEST(AccountChunkSource, AsksForTheAccountOnEveryCallAndPassesResultsThrough) {
    // The answers are served in order: the links go to `chunk_urls`, the 404 to `current_build`.
    // The 404 needs no body, since that status alone makes NotFound.
    core::testing::ScriptedServer server(
        {{200, R"({"urls":{"aa":"https://cdn/aa"},"expiresAt":"2024-01-01T00:00:00.000Z"})"},
         {404, ""}});
    auto kit = core::testing::make_client(server.base_url());
    auto account = std::make_shared<Account>(kit.client);
    std::atomic<int> asked = 0;
    // Counts each request for the account; the account itself stays the same.
    AccountChunkSource source([&] {
        ++asked;
        return std::shared_ptr<const ApiAccount>(account);
    });
    const std::vector<std::string> digests{"aa"};
    auto links = source.chunk_urls("b1", digests);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->urls.at("aa"), "https://cdn/aa");
    EXPECT_EQ(source
                  .current_build("celeste", contracts::Platform::linux_x64,
                                 contracts::GameChannel::stable)
                  .error(),
              ChunkSourceError{ChunkSourceError::NotFound{}});
    // Two operations, two requests for the account: a source that kept the first one would leave
    // this at 1.
    EXPECT_EQ(asked, 2);
}

TEST(ChunkSourceErrorFromApi, KeepsFourVariantsAndFoldsTheRest) {
    struct Case {
        ApiCallError from;
        ChunkSourceError to;
    };
    // Server 503 keeps its status, while SaveConflict and Auth arrive with status 0. Decode turns
    // into Network with a prefix before its text.
    const Case cases[] = {
        {ApiCallError::NotSignedIn{}, {ChunkSourceError::NotSignedIn{}}},
        {ApiCallError::NotFound{}, {ChunkSourceError::NotFound{}}},
        {ApiCallError::Network{"timed out"}, {ChunkSourceError::Network{"timed out"}}},
        {ApiCallError::Server{503, "oops", "Oops."},
         {ChunkSourceError::Server{503, "oops", "Oops."}}},
        {ApiCallError::Decode{"expected value at line 1 column 1"},
         {ChunkSourceError::Network{"unreadable answer: expected value at line 1 column 1"}}},
        {ApiCallError::SaveConflict{},
         {ChunkSourceError::Server{
             0, "save-conflict",
             "The save on the server changed since this computer last synced it."}}},
        {ApiCallError::Auth{"Tovrin ID refused: no."},
         {ChunkSourceError::Server{0, "auth", "Tovrin ID refused: no."}}},
    };
    for (const auto& c : cases) {
        // The source error's code is printed on a mismatch, to tell which row failed.
        EXPECT_EQ(chunk_source_error(c.from), c.to) << c.from.code();
    }
}

}  // namespace
}  // namespace api

/*
 * Compares the code and the exact message of ChunkSourceError with a table of expected strings.
 * The two Server rows show that the code stays the same whatever the error carries, while the
 * message includes its status, code and text, even for status 0.
 */
#include "fetch/chunk_source.h"

#include <gtest/gtest.h>

namespace download {
namespace {

TEST(ChunkSourceError, CodesAndSentencesOfTheEngineErrorsOfTheSameNames) {
    const struct {
        ChunkSourceError error;
        std::string code;
        std::string message;
    } cases[] = {
        {ChunkSourceError::NotSignedIn{}, "not-signed-in", "not signed in"},
        {ChunkSourceError::NotFound{}, "not-found", "not found or not allowed"},
        {ChunkSourceError::Network{"timed out"}, "network", "network: timed out"},
        {ChunkSourceError::Server{503, "oops", "Oops."}, "server", "server 503 oops: Oops."},
        {ChunkSourceError::Server{0, "too-many-chunks", "at most 256 chunk links per call"},
         "server", "server 0 too-many-chunks: at most 256 chunk links per call"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

}  // namespace
}  // namespace download

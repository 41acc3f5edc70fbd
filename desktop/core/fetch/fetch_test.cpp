// Chunk fetch against a real HTTPS server on loopback whose answers are scripted per chunk.
#include <fcntl.h>

#include "fetch_testing/fetch_fixture.h"
#include "testing/fifo_drain.h"

namespace download::fetch::test {
namespace {

TEST_F(FetchTest, FailuresNameNoUrl) {
    const std::string bytes = content_of(1, 1000);
    const std::string digest = storage_.add(bytes);
    storage_.script(digest, std::vector<Fault>(6, Fault::busy_503));
    auto fetched = fetch(digest, bytes.size());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "server 503 storage: chunk " + digest);

    // A link answer without the chunk's link.
    const std::string other = storage_.add(content_of(2, 1000));
    source_->unlinked.insert(other);
    fetched = fetch(other, 1000);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "server 200 missing-url: no link for chunk " + other);
}

TEST_F(FetchTest, PlainHttpIsRefusedAlsoAfterARedirect) {
    retry_.attempts = 1;
    const std::string digest = storage_.add(content_of(8, 1000));
    storage_.script(digest, {Fault::redirect_http});
    auto redirected = fetch(digest, 1000);
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().code(), "network");
    EXPECT_EQ(redirected.error().message(),
              "network: the storage server redirected the download to an address that is not "
              "secure (https), so it was not followed");
    EXPECT_EQ(redirected.error().message().find("signature"), std::string::npos);
    EXPECT_EQ(redirected.error().message().find("127.0.0.1"), std::string::npos);

    // A link that is plain http from the start never leaves the process.
    source_->plain_links = true;
    const auto before = storage_.requests().size();
    auto plain = fetch(storage_.add(content_of(9, 1000)), 1000);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code(), "network");
    EXPECT_EQ(plain.error().message(),
              "network: the download link is not a secure (https) address, so it was not "
              "followed");
    EXPECT_EQ(storage_.requests().size(), before);
}

TEST_F(FetchTest, StallHitsTheReadTimeout) {
    retry_.attempts = 1;
    const std::string bytes = content_of(3, 200000);
    const std::string digest = storage_.add(bytes);
    storage_.script(digest, {Fault::stall});
    auto fetched = fetch(digest, bytes.size(), 1s);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "network: timed out");
}

TEST_F(FetchTest, StoredChunksAndFullPartsNeedNoRequest) {
    const std::string stored = content_of(4, 5000);
    const std::string stored_digest = storage_.add(stored);
    write_file(temp_ / stored_digest, "not even checked here");
    EXPECT_TRUE(fetch(stored_digest, stored.size()));

    const std::string full = content_of(5, 5000);
    const std::string full_digest = storage_.add(full);
    write_file(temp_ / part_name(full_digest), full);
    EXPECT_TRUE(fetch(full_digest, full.size()));
    EXPECT_EQ(read_file(temp_ / full_digest), full);

    // A part longer than the chunk is thrown away and the chunk fetched from byte 0.
    const std::string longer = content_of(6, 5000);
    const std::string longer_digest = storage_.add(longer);
    write_file(temp_ / part_name(longer_digest), longer + "x");
    EXPECT_TRUE(fetch(longer_digest, longer.size()));
    EXPECT_EQ(read_file(temp_ / longer_digest), longer);

    const auto requests = storage_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Range"));
}

TEST_F(FetchTest, APipeLeftAtThePartNameNeitherHoldsNorTakesTheChunk) {
    retry_.attempts = 1;
    // Larger than a pipe holds, so a write into the pipe would wait for a reader.
    const std::string bytes = content_of(7, 300000);
    const std::string digest = storage_.add(bytes);
    core::testing::FifoDrain pipe(temp_ / part_name(digest));
    ASSERT_TRUE(pipe.made());
    pipe.watch();
    auto fetched = fetch(digest, bytes.size());
    EXPECT_TRUE(pipe.settle()) << "the fetch waited on the pipe";
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(read_file(temp_ / digest), bytes);
    EXPECT_FALSE(std::filesystem::exists(temp_ / part_name(digest)));
}

// A link is not a part: its own length is not bytes of the chunk, and what it points to is
// neither read nor written.
TEST_F(FetchTest, ALinkLeftAtThePartNameIsReplacedAndItsTargetLeftAlone) {
    const std::string bytes = content_of(8, 5000);
    const std::string digest = storage_.add(bytes);
    const auto outside = temp_ / "outside";
    write_file(outside, "kept as it is");
    std::filesystem::create_symlink(outside, temp_ / part_name(digest));
    auto fetched = fetch(digest, bytes.size());
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(read_file(temp_ / digest), bytes);
    EXPECT_EQ(read_file(outside), "kept as it is");
    const auto requests = storage_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Range"));
}

// A file with another name is not a part either: appending to it would write into the file it
// shares, and the chunk file would go on sharing it.
TEST_F(FetchTest, AHardLinkLeftAtThePartNameIsReplacedAndTheFileItSharesLeftAlone) {
    const std::string bytes = content_of(9, 5000);
    const std::string digest = storage_.add(bytes);
    const auto outside = temp_ / "outside";
    write_file(outside, bytes.substr(0, 1000));
    std::filesystem::create_hard_link(outside, temp_ / part_name(digest));
    auto fetched = fetch(digest, bytes.size());
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_TRUE(read_file(temp_ / digest) == bytes);
    EXPECT_EQ(std::filesystem::hard_link_count(temp_ / digest), 1u);
    EXPECT_TRUE(read_file(outside) == bytes.substr(0, 1000));
    const auto requests = storage_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].has_header("Range"));
}

}  // namespace
}  // namespace download::fetch::test

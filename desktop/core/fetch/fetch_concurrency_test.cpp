// fetch_all on many threads: every chunk arrives, and the first failure stops the rest with
// every thread joined before it returns. Runs under ThreadSanitizer too.
#include <fcntl.h>

#include <thread>

#include "fetch_testing/fetch_fixture.h"

namespace download::fetch::test {
namespace {

using ConcurrencyFetchAll = FetchTest;

TEST_F(ConcurrencyFetchAll, FetchAllDownloadsOnManyThreadsAndStopsAtTheFirstFailure) {
    std::vector<std::pair<std::string, std::uint64_t>> chunks;
    std::vector<std::string> digests;
    for (int i = 0; i < 40; ++i) {
        const std::string bytes = content_of(100 + i, 20000 + static_cast<std::size_t>(i));
        chunks.emplace_back(storage_.add(bytes), bytes.size());
        digests.push_back(chunks.back().first);
    }
    FetchEnv e = env(digests);
    ASSERT_TRUE(fetch_all(e, chunks, 8));
    for (const auto& [digest, size] : chunks) {
        EXPECT_EQ(std::filesystem::file_size(temp_ / digest), size);
    }
    // Fewer batches than chunks: links come 256 at a time.
    EXPECT_LE(source_->batches.size(), 8u);

    TempDir other;
    chunk_dir_ = fsutil::UniqueFd(::open(other.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    storage_.script(chunks[5].first, {Fault::missing_404});
    FetchEnv again = env(digests);
    auto failed = fetch_all(again, chunks, 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "server 404 storage: chunk " + chunks[5].first);
}

TEST_F(ConcurrencyFetchAll, APauseStopsEveryThread) {
    std::vector<std::pair<std::string, std::uint64_t>> chunks;
    std::vector<std::string> digests;
    for (int i = 0; i < 24; ++i) {
        const std::string bytes = content_of(300 + i, 50000);
        chunks.emplace_back(storage_.add(bytes), bytes.size());
        digests.push_back(chunks.back().first);
        storage_.script(digests.back(), {Fault::busy_503, Fault::busy_503, Fault::busy_503});
    }
    FetchEnv e = env(digests);
    std::jthread pauser([this] {
        while (storage_.requests().size() < 6) {
            std::this_thread::sleep_for(1ms);
        }
        control_.request_pause();
    });
    auto paused = fetch_all(e, chunks, 6);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), DownloadError(DownloadError::Paused{}));
}

// Many threads fetch into places of one staged file and share one resume log: half of the
// chunks break off once, so the log is written, claimed and freed from every thread.
TEST_F(ConcurrencyFetchAll, StagedPlacesShareOneResumeLog) {
    constexpr std::size_t size = 40000;
    std::vector<std::string> digests;
    std::string whole;
    for (int i = 0; i < 32; ++i) {
        const std::string bytes = content_of(400 + i, size);
        digests.push_back(storage_.add(bytes));
        if (i % 2 == 0) {
            storage_.script(digests.back(), {Fault::early_close});
        }
        whole += bytes;
    }
    write_file(temp_ / "staged.tmp", std::string(whole.size(), '\0'));
    fsutil::UniqueFd dir(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fsutil::UniqueFd file(::open((temp_ / "staged.tmp").c_str(), O_RDWR | O_CLOEXEC));
    auto log = ResumeLog::open(dir.get(), "resume.log");
    ASSERT_TRUE(log);
    FetchEnv e = env(digests);
    auto fetched = fetch_each(
        e, digests.size(), 8,
        [&](const FetchEnv& shared, StorageSession& session, std::size_t, std::size_t i) {
            const ChunkPlace place{"staged.tmp", i * size, digests[i]};
            FileRangeTarget target(file.get(), i * size, 0, &*log, place);
            return fetch_chunk(shared, session, digests[i], size, target);
        });
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(read_file(temp_ / "staged.tmp"), whole);
    // Every chunk is complete: no record is left for a later run.
    auto reread = ResumeLog::open(dir.get(), "resume.log");
    ASSERT_TRUE(reread);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(reread->adopt({"staged.tmp", i * size, digests[i]}), 0u) << i;
    }
}

}  // namespace
}  // namespace download::fetch::test

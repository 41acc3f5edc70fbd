// For the fetch tests: a fixture with a fetch environment over the scripted storage and its
// link source. The code lives in fetch_fixture.cpp, so each test file compiles only these
// declarations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/fetch.h"
#include "fetch_testing/storage.h"
#include "files/unique_fd.h"
#include "testing/manual_clock.h"
#include "testing/recording_sleeper.h"
#include "testing/temp_dir.h"

namespace download::fetch::test {

using namespace std::chrono_literals;
using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

class FetchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();

    FetchTest();
    ~FetchTest() override;

    // A context wanting `digests` and an environment over it, with a storage client whose read
    // timeout is `stall_limit`.
    FetchEnv env(std::vector<std::string> digests, std::chrono::seconds stall_limit = 60s);

    std::expected<void, DownloadError> fetch(const std::string& digest, std::uint64_t size,
                                             std::chrono::seconds stall_limit = 60s);

    // The same into the given target (a place in a staged file).
    std::expected<void, DownloadError> fetch(ChunkTarget& target, const std::string& digest,
                                             std::uint64_t size,
                                             std::chrono::seconds stall_limit = 60s);

    std::chrono::nanoseconds slept() const;

    TempDir temp_;
    Storage storage_;
    std::shared_ptr<LinkSource> source_;
    BandwidthLimiter limiter_;
    RetryPolicy retry_;
    JobControl control_;
    ProgressTracker tracker_;
    core::testing::RecordingSleeper sleeper_;
    fsutil::UniqueFd chunk_dir_;
    std::shared_ptr<core::testing::ManualClock> clock_ =
        std::make_shared<core::testing::ManualClock>(1767225600'000);
    std::unique_ptr<FetchContext> context_;
};

}  // namespace download::fetch::test

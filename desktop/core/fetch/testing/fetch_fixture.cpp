// The fetch tests' fixture, compiled once.
#include "fetch_testing/fetch_fixture.h"

#include <fcntl.h>

#include <numeric>

#include "fetch_testing/recording_sink.h"
#include "testing/test_pki.h"

namespace download::fetch::test {

// Runs chunk fetches against a loopback HTTPS storage, whose test authority must be trusted before
// the first connection. The constructor wires the shared parts, `env` bundles them with a fresh
// context, and the `fetch` overloads run one chunk through such an environment in a session of
// their own.
void FetchTest::SetUpTestSuite() {
    core::testing::trust_test_ca();
}

// `source_` uses `storage_` and `chunk_dir_` opens `temp_`, so the class must declare those two
// first.
FetchTest::FetchTest()
    : source_(std::make_shared<LinkSource>(storage_)),
      limiter_(0, core::system_clock(), net::system_sleeper()),
      tracker_(std::make_shared<download::test::RecordingSink>(), "star-fox-2", "b1"),
      chunk_dir_(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FetchTest::~FetchTest() = default;

FetchEnv FetchTest::env(std::vector<std::string> digests, std::chrono::seconds stall_limit) {
    // Replaces the context of the previous call, so finish with one environment before asking for
    // the next.
    context_ = std::make_unique<FetchContext>(source_, "b1", std::move(digests), clock_);
    StorageOptions options;
    options.low_speed_time = stall_limit;
    return FetchEnv{*http_client(options), limiter_, retry_,   *context_,
                    chunk_dir_.get(),      control_, tracker_, sleeper_};
}

std::expected<void, DownloadError> FetchTest::fetch(const std::string& digest, std::uint64_t size,
                                                    std::chrono::seconds stall_limit) {
    FetchEnv e = env({digest}, stall_limit);
    StorageSession session(e.client);
    return fetch_chunk(e, session, digest, size);
}

std::expected<void, DownloadError> FetchTest::fetch(ChunkTarget& target, const std::string& digest,
                                                    std::uint64_t size,
                                                    std::chrono::seconds stall_limit) {
    FetchEnv e = env({digest}, stall_limit);
    StorageSession session(e.client);
    return fetch_chunk(e, session, digest, size, target);
}

std::chrono::nanoseconds FetchTest::slept() const {
    // Covers waits made through `sleeper_`; the limiter has the system sleeper and is not counted.
    const auto waits = sleeper_.waits();
    return std::accumulate(waits.begin(), waits.end(), std::chrono::nanoseconds{});
}

}  // namespace download::fetch::test

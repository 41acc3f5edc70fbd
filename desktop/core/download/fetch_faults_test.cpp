// Chunk fetch through every scripted storage fault: what is retried, resumed, restarted or
// refused, how many requests it takes and how long it waits.
#include <fcntl.h>

#include "download_testing/fetch_fixture.h"

namespace download::fetch::test {
namespace {

// One row of the table: the faults the storage plays in order, and the outcome, request count and
// total waiting time they must lead to.
struct FaultCase {
    const char* name;
    std::vector<Fault> script;
    const char* error_code;  // nullptr: the chunk is stored
    std::string error_message;
    std::size_t requests;
    std::chrono::milliseconds slept;
    std::vector<bool> ranged;  // which requests carried a Range header
};

TEST_F(FetchTest, ScriptedFaultsPerChunk) {
    // The waits double from 500 ms: two failures cost 500 + 1000 = 1500 ms, and five cost 500 +
    // 1000 + 2000 + 4000 + 8000 = 15500 ms. A sixth failure ends the fetch, so it adds no wait.
    // Refusals with 403 are retried at once and have their own limit: the fourth one fails, even
    // with a 503 in between.
    const std::vector<FaultCase> cases = {
        {"resume after an early close", {Fault::early_close}, nullptr, "", 2, 500ms, {false, true}},
        {"200 to a ranged request restarts",
         {Fault::early_close, Fault::ignore_range},
         nullptr,
         "",
         2,
         500ms,
         {false, true}},
        {"bad Content-Range deletes the part",
         {Fault::early_close, Fault::bad_content_range},
         nullptr,
         "",
         3,
         1500ms,
         {false, true, false}},
        {"416 deletes the part",
         {Fault::early_close, Fault::range_416},
         nullptr,
         "",
         3,
         1500ms,
         {false, true, false}},
        {"a body longer than the chunk", {Fault::too_long}, nullptr, "", 2, 500ms, {false, false}},
        {"a flipped bit five times, then good", std::vector<Fault>(5, Fault::flip_bit), nullptr, "",
         6, 15500ms, std::vector<bool>(6, false)},
        {"a flipped bit six times", std::vector<Fault>(6, Fault::flip_bit), "chunk-corrupt", "", 6,
         15500ms, std::vector<bool>(6, false)},
        {"three refusals absorbed", std::vector<Fault>(3, Fault::refuse_403), nullptr, "", 4, 0ms,
         std::vector<bool>(4, false)},
        {"the fourth refusal fails", std::vector<Fault>(4, Fault::refuse_403), "server",
         "server 403 forbidden: the storage keeps refusing fresh links", 4, 0ms,
         std::vector<bool>(4, false)},
        {"refusals count across other failures",
         {Fault::refuse_403, Fault::busy_503, Fault::refuse_403, Fault::refuse_403,
          Fault::refuse_403},
         "server",
         "server 403 forbidden: the storage keeps refusing fresh links",
         5,
         500ms,
         std::vector<bool>(5, false)},
        {"503 five times, then good", std::vector<Fault>(5, Fault::busy_503), nullptr, "", 6,
         15500ms, std::vector<bool>(6, false)},
        {"503 six times", std::vector<Fault>(6, Fault::busy_503), "server", "", 6, 15500ms,
         std::vector<bool>(6, false)},
        {"404 is final", {Fault::missing_404}, "server", "", 1, 0ms, {false}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets a fresh folder, so no part or chunk left by an earlier case can be
        // resumed or found.
        chunk_dir_ = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string bytes = content_of(++n, 300000);
        const std::string digest = storage_.add(bytes);
        storage_.script(digest, c.script);
        // The request log and the waits run on through all cases, so each case is measured by the
        // difference from these starting values.
        const auto before = storage_.requests().size();
        const auto slept_before = slept();
        // Progress starts again at 0 for each case, otherwise the byte count checked below would
        // include earlier chunks.
        tracker_.set_phase(download::ProgressPhase::downloading, 0, bytes.size());

        auto fetched = fetch(digest, bytes.size());

        if (c.error_code == nullptr) {
            ASSERT_TRUE(fetched) << fetched.error().message();
            EXPECT_EQ(read_file(dir / digest), bytes);
            EXPECT_FALSE(std::filesystem::exists(dir / part_name(digest)));
            EXPECT_TRUE(context_->is_done(digest));
            // Restarted and thrown-away bytes were taken back from the progress.
            EXPECT_EQ(tracker_.snapshot().bytesDone, bytes.size());
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().code(), c.error_code);
            // An empty message in the table means that only the error code is compared.
            if (!c.error_message.empty()) {
                EXPECT_EQ(fetched.error().message(), c.error_message);
            }
            // After a failure nothing may stand under the final name, since a file there would
            // pass for a finished chunk.
            EXPECT_FALSE(std::filesystem::exists(dir / digest));
        }
        const auto requests = storage_.requests();
        // This has to stop the test on a mismatch, because the loop below indexes the log by the
        // expected count.
        ASSERT_EQ(requests.size() - before, c.requests);
        for (std::size_t i = 0; i < c.requests; ++i) {
            const auto& request = requests[before + i];
            // A Range header shows that the fetch resumed from a kept part; its absence shows that
            // it started again at byte 0.
            EXPECT_EQ(request.has_header("Range"), c.ranged[i]) << "request " << i;
            EXPECT_EQ(request.header("User-Agent"), "TovrinLauncher/0.1.0");
            EXPECT_FALSE(request.has_header("Authorization"));
        }
        EXPECT_EQ(slept() - slept_before, c.slept);
    }
}

}  // namespace
}  // namespace download::fetch::test

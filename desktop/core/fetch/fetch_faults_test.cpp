// Chunk fetch through every scripted storage fault: what is retried, resumed, restarted or
// refused, how many requests it takes and how long it waits; into a part file of the chunk
// folder and into the chunk's place in a staged file, as the staging fetches it.
#include <fcntl.h>

#include <fstream>
#include <optional>

#include "fetch_testing/fetch_fixture.h"

namespace download::fetch::test {
namespace {

// Each test stores a chunk, queues faults under its digest, fetches it, and compares the outcome
// with the bytes on disk and the error. The table test takes its expectations from FaultCase and
// runs each row for both destinations. For a staged file, StagedPlace hands out a target tied to
// its resume log, and reopening that log between fetches stands in for a new run. The storage's
// request list keeps growing through a test, so request checks start from a count taken before the
// fetch.
struct FaultCase {
    const char* name;
    // One fault is used up per request, in order, and later requests are served normally: five
    // flip_bit entries make the sixth request the good one.
    std::vector<Fault> script;
    const char* error_code;  // nullptr: the chunk is stored
    // Empty means the message is not compared, only the code.
    std::string error_message;
    std::size_t requests;
    std::chrono::milliseconds slept;
    // Needs one entry per expected request, since the check loop indexes it up to `requests`.
    std::vector<bool> ranged;  // which requests carried a Range header
};

// A staged file with the chunk's place between 1000 bytes of 'x' on each side, and the resume
// log beside it.
class StagedPlace {
  public:
    // The chunk starts at offset 1000, so 300000 bytes give a file of 302000. Zeros in the place
    // and 'x' around it make a stray write visible and let a test tell an untouched place.
    StagedPlace(const std::filesystem::path& folder, const std::string& digest, std::size_t size)
        : path_(folder / "staged.tmp"), place_{"staged.tmp", pad, digest}, size_(size) {
        write_file(path_, std::string(pad, 'x') + std::string(size, '\0') + std::string(pad, 'x'));
        dir_ = fsutil::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        file_ = fsutil::UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        log_.emplace(*ResumeLog::open(dir_.get(), "resume.log"));
    }
    // The target of one run; `written` is what that run's log gave it.
    FileRangeTarget& target() {
        // The third argument is the count of bytes already recorded for the place: 0 at first,
        // more after a fetch that broke off. The returned reference is valid until the next
        // target() or recorded().
        target_.emplace(file_.get(), pad, log_->adopt(place_), &*log_, place_);
        return *target_;
    }
    // What the next run would find in the log for the place.
    std::uint64_t recorded() {
        // The target holds a pointer to the log, so it goes first. The log is reset explicitly
        // because emplace alone would run open() while the old log was still alive.
        target_.reset();
        log_.reset();
        log_.emplace(*ResumeLog::open(dir_.get(), "resume.log"));
        return log_->adopt(place_);
    }
    std::string chunk() const { return read_file(path_).substr(pad, size_); }
    bool padding_intact() const {
        // The size is compared first: it catches a file that grew, and it keeps the last substr
        // from throwing on one that is too short.
        const std::string all = read_file(path_);
        return all.size() == size_ + 2 * pad && all.substr(0, pad) == std::string(pad, 'x') &&
               all.substr(pad + size_) == std::string(pad, 'x');
    }

  private:
    static constexpr std::size_t pad = 1000;
    std::filesystem::path path_;
    ChunkPlace place_;
    std::size_t size_;
    fsutil::UniqueFd dir_;
    fsutil::UniqueFd file_;
    std::optional<ResumeLog> log_;
    // Declared last and so destroyed first, while the log and the descriptor it was built with
    // still exist.
    std::optional<FileRangeTarget> target_;
};

TEST_F(FetchTest, ScriptedFaultsPerChunk) {
    // The waits double from 500 ms: two failures give 500 + 1000 = 1500 ms, five give 500 + 1000 +
    // 2000 + 4000 + 8000 = 15500 ms, and a sixth failure ends the fetch without a wait. A 403 adds
    // no wait and has its own limit of three, so the mixed row sleeps only for its single 503.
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
    // Runs on through both passes, so each of the 26 fetches passes its own number to content_of
    // and does not meet a digest that is already done or scripted.
    int n = 0;
    for (const bool staged : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (staged ? " (staged file)" : " (chunk folder)"));
            TempDir dir;
            chunk_dir_ =
                fsutil::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const std::string bytes = content_of(++n, 300000);
            const std::string digest = storage_.add(bytes);
            storage_.script(digest, c.script);
            const auto before = storage_.requests().size();
            const auto slept_before = slept();
            // Progress starts again at 0 for each row; otherwise bytesDone below would include the
            // chunks of earlier rows.
            tracker_.set_phase(download::ProgressPhase::downloading, 0, bytes.size());

            std::optional<StagedPlace> place;
            if (staged) {
                place.emplace(dir.path(), digest, bytes.size());
            }
            auto fetched =
                staged ? fetch(place->target(), digest, bytes.size()) : fetch(digest, bytes.size());

            if (c.error_code == nullptr) {
                ASSERT_TRUE(fetched) << fetched.error().message();
                if (staged) {
                    EXPECT_EQ(place->chunk(), bytes);
                    // recorded() drops the target and rereads the log from disk, so this checks
                    // what was really saved, not what the finished run held in memory.
                    EXPECT_EQ(place->recorded(), 0u);  // a complete chunk frees its record
                } else {
                    EXPECT_EQ(read_file(dir / digest), bytes);
                    EXPECT_FALSE(std::filesystem::exists(dir / part_name(digest)));
                }
                EXPECT_TRUE(context_->is_done(digest));
                // Restarted and thrown-away bytes were taken back from the progress.
                EXPECT_EQ(tracker_.snapshot().bytesDone, bytes.size());
            } else {
                ASSERT_FALSE(fetched);
                EXPECT_EQ(fetched.error().code(), c.error_code);
                if (!c.error_message.empty()) {
                    EXPECT_EQ(fetched.error().message(), c.error_message);
                }
                EXPECT_FALSE(std::filesystem::exists(dir / digest));
                if (staged) {
                    // After a final failure the place may hold part of the chunk or wrong bytes,
                    // but not the complete content.
                    EXPECT_NE(place->chunk(), bytes);
                }
            }
            if (staged) {
                EXPECT_TRUE(place->padding_intact());
            }
            const auto requests = storage_.requests();
            // An ASSERT, because the loop below indexes the list and would run past its end if
            // requests were missing.
            ASSERT_EQ(requests.size() - before, c.requests);
            for (std::size_t i = 0; i < c.requests; ++i) {
                const auto& request = requests[before + i];
                EXPECT_EQ(request.has_header("Range"), c.ranged[i]) << "request " << i;
                EXPECT_EQ(request.header("User-Agent"), "TovrinLauncher/0.1.0");
                EXPECT_FALSE(request.has_header("Authorization"));
            }
            // An exact comparison: one wait too many fails the row just as a missing one does.
            EXPECT_EQ(slept() - slept_before, c.slept);
        }
    }
}

// A fetch into a staged file that stops half way records what it wrote; the next run, with a
// fresh log, asks for the rest only, and a recorded half that no longer matches is fetched whole.
TEST_F(FetchTest, AStagedPlaceResumesInTheNextRunWithARange) {
    // With a single attempt the early close ends the fetch, instead of being resumed inside the
    // same run.
    retry_.attempts = 1;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged half" : "intact half");
        TempDir dir;
        const std::string bytes = content_of(damaged ? 41 : 40, 300000);
        const std::string digest = storage_.add(bytes);
        storage_.script(digest, {Fault::early_close});
        StagedPlace place(dir.path(), digest, bytes.size());
        auto first = fetch(place.target(), digest, bytes.size());
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().code(), "network");
        const std::uint64_t half = place.recorded();
        // Despite its name, `half` only has to lie strictly between nothing and the whole chunk.
        ASSERT_GT(half, 0u);
        ASSERT_LT(half, bytes.size());
        EXPECT_EQ(place.chunk().substr(0, half), bytes.substr(0, half));
        if (damaged) {
            // Opening with in and out keeps the content; out alone would truncate the file. The
            // byte changed is number 7 of the chunk, after the 1000 of padding, and the stream
            // closes at the end of the block, before the next fetch reads the file.
            std::fstream file(dir / "staged.tmp", std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(1000 + 7);
            file.put('!');
        }

        const auto before = storage_.requests().size();
        // The damaged pass needs two: the ranged request completes a chunk whose digest does not
        // match, and the second fetches it whole.
        retry_.attempts = 2;
        auto second = fetch(place.target(), digest, bytes.size());
        // Back to one for the next pass of the loop, whose first fetch has to fail.
        retry_.attempts = 1;
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(place.chunk(), bytes);
        EXPECT_TRUE(place.padding_intact());
        const auto requests = storage_.requests();
        ASSERT_EQ(requests.size() - before, damaged ? 2u : 1u);
        EXPECT_EQ(requests[before].header("Range"), "bytes=" + std::to_string(half) + "-");
        if (damaged) {
            EXPECT_FALSE(requests[before + 1].has_header("Range"));
        }
    }
}

// Two failures that must leave a place as it was, all zeros and without a record, each with a
// single attempt.
TEST_F(FetchTest, AStagedPlaceThroughAStallAndAPlainHttpRedirect) {
    retry_.attempts = 1;
    TempDir dir;
    const std::string stalled = content_of(42, 200000);
    const std::string stalled_digest = storage_.add(stalled);
    storage_.script(stalled_digest, {Fault::stall});
    StagedPlace place(dir.path(), stalled_digest, stalled.size());
    // The 1s limit is what ends the stalled transfer.
    auto fetched = fetch(place.target(), stalled_digest, stalled.size(), 1s);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "network: timed out");
    // Nothing arrived before the stall: nothing is recorded and the place is untouched.
    EXPECT_EQ(place.recorded(), 0u);
    EXPECT_EQ(place.chunk(), std::string(stalled.size(), '\0'));
    EXPECT_TRUE(place.padding_intact());

    // A second folder gives the redirect its own staged file and log, apart from those of the
    // stalled chunk.
    TempDir other;
    const std::string redirected = content_of(43, 1000);
    const std::string redirected_digest = storage_.add(redirected);
    storage_.script(redirected_digest, {Fault::redirect_http});
    StagedPlace refused(other.path(), redirected_digest, redirected.size());
    fetched = fetch(refused.target(), redirected_digest, redirected.size());
    ASSERT_FALSE(fetched);
    // The redirect is refused, not followed: the fetch ends as a network error.
    EXPECT_EQ(fetched.error().code(), "network");
    EXPECT_EQ(refused.chunk(), std::string(redirected.size(), '\0'));
    EXPECT_EQ(refused.recorded(), 0u);
    EXPECT_TRUE(refused.padding_intact());
}

}  // namespace
}  // namespace download::fetch::test

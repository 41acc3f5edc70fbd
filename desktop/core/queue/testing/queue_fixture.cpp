// The queue tests' fixture, compiled once for every queue test.
#include "queue_testing/queue_fixture.h"

namespace download::test {

// Gives each test its folders and reads back what the queue stored and reported. Only the
// downloads folder is created; library() just names a path. Each open replaces runner_, so
// outcomes scripted on the previous one don't carry over, while sink_ stays the same for every
// queue the test opens.
QueueTest::QueueTest() {
    std::filesystem::create_directories(folder());
}
QueueTest::~QueueTest() = default;

std::shared_ptr<DownloadQueue> QueueTest::open(bool block) {
    runner_ = std::make_shared<FakeRunner>(block);
    return open_queue(folder(), runner_, sink_);
}

std::filesystem::path QueueTest::folder() const {
    return temp_.path() / "downloads";
}
std::filesystem::path QueueTest::library() const {
    return temp_.path() / "games";
}

QueueFile QueueTest::stored() const {
    auto file = read_queue_file(core::testing::read_file(folder() / "queue.json"));
    EXPECT_TRUE(file);
    // An unreadable file has already failed the test above; the empty value lets it run on.
    return file ? *file : QueueFile{};
}

std::vector<std::uint64_t> QueueTest::ids(DownloadQueue& queue) {
    std::vector<std::uint64_t> out;
    for (const auto& job : queue.list()) {
        out.push_back(job.id);
    }
    return out;
}

std::vector<ipc::DownloadState> QueueTest::states_of(const std::string& slug) {
    std::vector<ipc::DownloadState> out;
    for (const auto& event : sink_->of<ipc::DownloadStateEvent>()) {
        if (event.gameSlug == slug) {
            out.push_back(event.state);
        }
    }
    return out;
}

}  // namespace download::test

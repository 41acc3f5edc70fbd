// For the queue's tests: the fixture of a queue on a temporary folder with a blocking runner
// and a recording sink.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetch_testing/recording_sink.h"
#include "queue/queue.h"
#include "queue_testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace download::test {

// A queue over `downloads` in a temporary folder, with a blocking runner and a recording sink.
class QueueTest : public ::testing::Test {
  protected:
    QueueTest();
    ~QueueTest() override;

    std::shared_ptr<DownloadQueue> open(bool block = true);
    std::filesystem::path folder() const;
    std::filesystem::path library() const;
    // queue.json as the queue last wrote it.
    QueueFile stored() const;
    std::vector<std::uint64_t> ids(DownloadQueue& queue);
    // The states the sink was told for the game, in order.
    std::vector<ipc::DownloadState> states_of(const std::string& slug);

    core::testing::TempDir temp_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeRunner> runner_;
};

}  // namespace download::test

// For the update manager's tests: an event sink that keeps what it receives, and a manager
// wired to a scripted update service, a temporary updates folder and a fake AppImage.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/event_sink.h"
#include "test_service.h"
#include "testing/temp_dir.h"
#include "update/manager.h"

namespace update::testing {

// Keeps each update-state event as "state" or "state version" or "failed code"; the others
// are dropped.
class RecordingSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override;
    std::vector<std::string> states() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> states_;
};

struct ManagerFixture {
    ManagerFixture();
    std::shared_ptr<manager::UpdateManager> make(install::InstallMethod method);

    testing::UpdateService service;
    core::testing::TempDir temp;
    std::filesystem::path updates;
    std::filesystem::path image;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<Activity> activity = std::make_shared<Activity>();
    std::shared_ptr<manager::UpdateManager> manager;
};

}  // namespace update::testing

// The update manager's test fixture.
#include "test_manager.h"

#include <gtest/gtest.h>

#include "ipc/events.h"
#include "json/codec.h"
#include "testing/test_pki.h"

namespace update::testing {

// Builds lines such as "downloading 1.2.0" or "failed mismatch", which the tests compare in order.
void RecordingSink::emit(ipc::AppEvent event) {
    const auto* update = std::get_if<ipc::UpdateStateEvent>(&event);
    if (update == nullptr) {
        return;
    }
    // Takes the state's name from the JSON codec, so the tests compare the spelling that is used
    // in JSON.
    std::string text = json::write(update->state);
    text = text.substr(1, text.size() - 2);  // without the quotes
    if (update->version) {
        text += " " + *update->version;
    }
    if (update->error) {
        text += " " + *update->error;
    }
    // Taken only for the append; events can come from a thread other than the one reading them.
    std::lock_guard lock(mutex_);
    states_.push_back(std::move(text));
}

std::vector<std::string> RecordingSink::states() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so later events don't change what a test is comparing.
    return states_;
}

void RecordingSink::clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
}

// Both paths are built from temp, which is declared before them and so exists already. The updates
// folder itself isn't created here. The test CA and the image are set up before the manager is
// made.
ManagerFixture::ManagerFixture() : updates(temp / "updates"), image(temp / "Tovrin.AppImage") {
    core::testing::trust_test_ca();
    core::testing::write_file(image, "old launcher");
    manager = make(install::AppImage{image});
}

// Managers made here differ only in the install method; they share the service, folder, sink and
// activity.
std::shared_ptr<manager::UpdateManager> ManagerFixture::make(install::InstallMethod method) {
    auto client = http::UpdateClient::create(service.base_url(), "tovrin-launcher/0.1.0");
    EXPECT_TRUE(client.has_value());
    return manager::UpdateManager::create(manager::ManagerParts{
        std::move(method), std::move(*client), updates, trusted_keys(),
        UpdateConfig{"0.1.0", LauncherPlatform::linux, LauncherArch::x64, LauncherChannel::stable},
        sink, activity});
}

}  // namespace update::testing

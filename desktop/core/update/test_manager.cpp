// The update manager's test fixture.
#include "test_manager.h"

#include <gtest/gtest.h>

#include "json/codec.h"
#include "testing/test_pki.h"

namespace update::testing {

std::vector<std::string> RecordingSink::states() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) {
        const auto* update = std::get_if<ipc::UpdateStateEvent>(&event);
        if (update == nullptr) {
            continue;
        }
        std::string text = json::write(update->state);
        text = text.substr(1, text.size() - 2);  // without the quotes
        if (update->version) {
            text += " " + *update->version;
        }
        if (update->error) {
            text += " " + *update->error;
        }
        out.push_back(text);
    }
    return out;
}

ManagerFixture::ManagerFixture() : updates(temp / "updates"), image(temp / "Tovrin.AppImage") {
    core::testing::trust_test_ca();
    core::testing::write_file(image, "old launcher");
    manager = make(install::AppImage{image});
}

std::shared_ptr<manager::UpdateManager> ManagerFixture::make(install::InstallMethod method) {
    auto client = http::UpdateClient::create(service.base_url(), "tovrin-launcher/0.1.0");
    EXPECT_TRUE(client.has_value());
    return manager::UpdateManager::create(manager::ManagerParts{
        std::move(method), std::move(*client), updates, trusted_keys(),
        UpdateConfig{"0.1.0", LauncherPlatform::linux, LauncherArch::x64, LauncherChannel::stable},
        sink, activity});
}

}  // namespace update::testing

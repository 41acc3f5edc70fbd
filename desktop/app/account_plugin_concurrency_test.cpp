// The account service's once-cell through the plugin: commands that arrive together start one
// service, and a start that failed is tried again by the next command.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "account_plugin_fixture.h"

namespace tovrin_launcher_lib {
namespace {

namespace fs = std::filesystem;
using account_testing::AccountLauncher;

std::vector<shell::Reply> together(AccountLauncher& l, std::size_t n) {
    std::vector<std::future<shell::Reply>> calls;
    for (std::size_t i = 0; i < n; ++i) {
        calls.push_back(std::async(std::launch::async, [&l] { return l.call("status"); }));
    }
    std::vector<shell::Reply> out;
    for (auto& call : calls) {
        out.push_back(call.get());
    }
    return out;
}

TEST(ConcurrencyAccountCell, FirstCommandsTogetherStartOneService) {
    AccountLauncher l;
    l.start();
    const auto replies = together(l, 4);
    for (const shell::Reply& reply : replies) {
        EXPECT_EQ(reply, replies.front());
        EXPECT_TRUE(reply.ok) << reply.json;
    }
    EXPECT_EQ(l.starts, 1);
}

TEST(ConcurrencyAccountCell, FailedStartIsTriedAgainByTheNextCommand) {
    AccountLauncher l;
    l.start();
    fs::create_directories(l.home.app_dir() / "device-id" / "blocker");
    for (const shell::Reply& reply : together(l, 2)) {
        EXPECT_TRUE(reply.json.starts_with(R"({"code":"device-id",)")) << reply.json;
    }
    EXPECT_EQ(l.starts, 2);  // each waiter made its own attempt

    fs::remove_all(l.home.app_dir() / "device-id");
    EXPECT_TRUE(l.call("status").ok);
    EXPECT_TRUE(l.call("status").ok);
    EXPECT_EQ(l.starts, 3);
}

}  // namespace
}  // namespace tovrin_launcher_lib

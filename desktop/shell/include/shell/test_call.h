// For tests: calls a command through App::invoke (or, whole message text and all, through
// App::invoke_page) as the page of `main` would, and waits for the one answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "shell/app.h"

namespace shell {

inline CallOrigin main_page() {
    return CallOrigin{"main", true, true};
}

// The answer, or a reply saying the call was never answered in time.
inline Reply call(App& app, std::string_view identifier, std::string_view args_json = "{}",
                  const CallOrigin& origin = main_page()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto args = json::parse(args_json);
    app.invoke(identifier, args ? std::move(*args) : json::Value(), origin,
               Responder(std::string(identifier),
                         [promise](Reply reply) { promise->set_value(std::move(reply)); }));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return Reply{false, "\"no answer\""};
    }
    return future.get();
}

// The same for a call as the page's bridge posts it: `message` is the whole JSON text, and the
// bridge script's token is `token`.
inline Reply call_page(App& app, std::string_view message, std::string_view token = "token") {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    app.invoke_page(message, "main", true, token,
                    [promise](Reply reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return Reply{false, "\"no answer\""};
    }
    return future.get();
}

}  // namespace shell

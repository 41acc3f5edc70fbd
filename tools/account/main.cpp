// tovrin-account: the account service from a shell, on the environment's data folder and its
// settings.json, built as the launcher builds it. A developer tool.
//
//   tovrin-account sign-in [--browser PROGRAM]   the Person, or {code, message}
//   tovrin-account sign-out                      null
//   tovrin-account whoami                        {"signedIn", "person", "tokenStore"}
//   tovrin-account status                        the AccountStatus
//   tovrin-account offline on|off                the AccountStatus after the change
//   tovrin-account me | library                  the Cached page
//   tovrin-account games [CURSOR]                the Cached store page
//   tovrin-account game SLUG                     the Cached game page
//   tovrin-account news-page SLUG [CURSOR]       the Cached news page
//   tovrin-account claim SLUG                    the OwnershipResponse
//   tovrin-account news SLUG                     the NewsList with read markers
//   tovrin-account mark-read SLUG [ID...]        the unread count (all saved posts without ids)
//   tovrin-account                               one command per input line
//
// Every answer is one JSON line on standard output (exit 1 after a failure); events go to
// standard error as "NAME PAYLOAD". The browser gets the address as its only argument; no
// shell is involved. Image downloads started by a command end before the tool does, and a
// refreshed sign-in the disk did not take is stored then (if it still cannot be, its
// {code, message} goes to standard error and the exit status is 1).
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "files/data_dirs.h"
#include "json/json.h"
#include "net/url.h"
#include "news/news.h"
#include "offline/account.h"

extern char** environ;

namespace {

struct Answer {
    std::string line;
    bool ok = true;
};

Answer failure(const core::CoreError& error) {
    return {
        fmt::format(R"({{"code":{},"message":{}}})", json::write_value(json::Value(error.code())),
                    json::write_value(json::Value(error.message()))),
        false};
}

Answer usage(std::string_view text) {
    return failure(core::CoreError("usage", std::string(text)));
}

template <class T>
Answer answer(const std::expected<T, core::CoreError>& result) {
    if (!result) {
        return failure(result.error());
    }
    return {json::write(*result), true};
}

class StderrSink final : public ipc::EventSink {
  public:
    void emit(ipc::AppEvent event) override {
        std::cerr << ipc::event_name(event) << ' ' << ipc::event_json(event) << std::endl;
    }
};

// Hands the address to PROGRAM as its only argument.
auth::BrowserOpener opener(std::string program) {
    return
        [program = std::move(program)](std::string_view url) -> std::expected<void, std::string> {
            auto parsed = net::parse_url(url);
            if (!parsed || parsed->scheme != "https" || parsed->host.empty()) {
                return std::unexpected("only https links can be opened");
            }
            const std::string address(url);
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()),
                            nullptr};
            pid_t pid = -1;
            if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
                return std::unexpected(fmt::format("{} could not be started", program));
            }
            // Reaped when the next command runs or the tool ends.
            return {};
        };
}

void reap_browsers() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::optional<std::string> word(const std::vector<std::string>& words, std::size_t i) {
    return i < words.size() ? std::optional<std::string>(words[i]) : std::nullopt;
}

struct Tool {
    offline::OfflineAccount& account;
    news::NewsStore news;

    Answer run(const std::vector<std::string>& words) {
        reap_browsers();
        const std::string command = words.empty() ? "" : words[0];
        const std::size_t args = words.size() - 1;
        if (command == "sign-in") {
            std::string browser = "xdg-open";
            for (std::size_t i = 1; i < words.size(); ++i) {
                if (words[i] == "--browser" && i + 1 < words.size()) {
                    browser = words[++i];
                } else {
                    return usage("sign-in takes only --browser PROGRAM");
                }
            }
            return answer(account.sign_in(opener(browser)));
        }
        if (command == "sign-out" && args == 0) {
            auto done = account.sign_out();
            return done ? Answer{"null", true} : failure(done.error());
        }
        if (command == "whoami" && args == 0) {
            const auto status = account.status();
            return {fmt::format(R"({{"signedIn":{},"person":{},"tokenStore":{}}})",
                                status.signedIn ? "true" : "false",
                                status.person ? json::write(*status.person) : "null",
                                json::write(status.tokenStore)),
                    true};
        }
        if (command == "status" && args == 0) {
            return {json::write(account.status()), true};
        }
        if (command == "offline" && args == 1 && (words[1] == "on" || words[1] == "off")) {
            return answer(account.set_offline_mode(words[1] == "on"));
        }
        if (command == "me" && args == 0) {
            return answer(account.me());
        }
        if (command == "library" && args == 0) {
            return answer(account.library());
        }
        if (command == "games" && args <= 1) {
            return answer(account.store_games(word(words, 1)));
        }
        if (command == "game" && args == 1) {
            return answer(account.game(words[1]));
        }
        if (command == "news-page" && (args == 1 || args == 2)) {
            return answer(account.news_page(words[1], word(words, 2)));
        }
        if (command == "claim" && args == 1) {
            return answer(account.claim(words[1]));
        }
        if (command == "news" && args == 1) {
            return answer(news::news(news, account.clock(), account, words[1]));
        }
        if (command == "mark-read" && args >= 1) {
            std::optional<std::vector<std::string>> ids;
            if (args > 1) {
                ids.emplace(words.begin() + 2, words.end());
            }
            return answer(news::mark_read(news, words[1], ids));
        }
        return usage(
            "Commands: sign-in [--browser PROGRAM], sign-out, whoami, status, offline on|off, me, "
            "games [CURSOR], game SLUG, news-page SLUG [CURSOR], library, claim SLUG, news SLUG, "
            "mark-read SLUG [ID...].");
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto data = data_dirs::app_data_dir();
    if (!data) {
        std::cout << failure(
                         core::CoreError("data-dir", "There is no data folder: HOME is not set."))
                         .line
                  << std::endl;
        return 1;
    }
    auto service = offline::account::create(*data, std::make_shared<StderrSink>());
    if (!service) {
        std::cout << failure(service.error()).line << std::endl;
        return 1;
    }
    Tool tool{**service, news::NewsStore(*data / "news")};
    bool all_ok = true;
    auto run = [&](const std::vector<std::string>& words) {
        const Answer done = tool.run(words);
        std::cout << done.line << std::endl;
        all_ok = all_ok && done.ok;
    };
    if (argc > 1) {
        run(std::vector<std::string>(argv + 1, argv + argc));
    } else {
        for (std::string input; std::getline(std::cin, input);) {
            std::istringstream split(input);
            std::vector<std::string> words;
            for (std::string w; split >> w;) {
                words.push_back(w);
            }
            if (!words.empty()) {
                run(words);
            }
        }
    }
    (*service)->wait_for_prefetch();
    // A refresh the full disk did not store: its last chance, or the next start is signed out.
    if (auto kept = (*service)->store_held_session(); !kept) {
        std::cerr << failure(kept.error()).line << std::endl;
        all_ok = false;
    }
    reap_browsers();
    return all_ok ? 0 : 1;
}

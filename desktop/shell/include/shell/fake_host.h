// FakeHost: a Host without a window system, for tests. It records every request, answers
// window requests from a set of windows it pretends to have, and can be told to fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/host.h"

namespace shell {

class FakeHost : public Host {
  public:
    struct PageCall {
        std::uint32_t callback;
        std::string argument;
        bool operator==(const PageCall&) const = default;
    };

    void call_page_callback(std::uint32_t callback, std::string argument_json) override;
    std::expected<void, std::string> create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::optional<std::filesystem::path> app_data_dir() override;
    std::expected<void, std::string> open_uri(const std::string& uri) override;
    std::expected<void, std::string> register_url_scheme(
        std::string_view scheme, const std::filesystem::path& program) override;
    void request_exit(int code) override;

    // What the fake answers.
    void set_app_data_dir(std::optional<std::filesystem::path> dir);
    void fail_window_requests(bool fail);
    void fail_open_uri(std::optional<std::string> error);
    void fail_scheme_registration(bool fail);

    // What it was asked.
    std::vector<PageCall> page_calls() const;
    std::vector<WindowSpec> windows() const;
    // "unminimize:main", "show:main", "focus:main" in the order asked.
    std::vector<std::string> window_requests() const;
    std::vector<std::string> opened_uris() const;
    std::vector<std::string> registered_schemes() const;
    std::optional<int> exit_code() const;

  private:
    bool has_window_locked(std::string_view label) const;
    std::expected<void, std::string> window_request(std::string_view what, std::string_view label);

    mutable std::mutex mutex_;
    std::vector<PageCall> page_calls_;
    std::vector<WindowSpec> windows_;
    std::vector<std::string> window_requests_;
    std::vector<std::string> opened_uris_;
    std::vector<std::string> registered_schemes_;
    std::optional<std::filesystem::path> app_data_dir_;
    std::optional<std::string> open_uri_error_;
    std::optional<int> exit_code_;
    bool fail_window_requests_ = false;
    bool fail_scheme_registration_ = false;
};

}  // namespace shell

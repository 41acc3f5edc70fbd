/*
 * An in-memory host for tests: calls that would act on a desktop are recorded in lists, and the
 * setters choose which of them fail. Code under test drives the host methods, then the test reads
 * back what happened through the const accessors. All of this state is guarded by mutex_, which
 * each public method takes directly or through a helper, so the two sides may be on different
 * threads.
 */
#include "shell/fake_host.h"

#include <algorithm>

namespace shell {

void FakeHost::call_page_callback(std::uint32_t callback, std::string argument_json) {
    std::lock_guard lock(mutex_);
    page_calls_.push_back(PageCall{callback, std::move(argument_json)});
}

std::expected<void, std::string> FakeHost::create_window(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    // The check and the insertion happen under one lock, so two threads creating the same label
    // cannot both succeed.
    if (has_window_locked(spec.label)) {
        return std::unexpected("a window with the label " + spec.label + " already exists");
    }
    windows_.push_back(spec);
    return {};
}

// Takes no lock itself: the caller must already hold mutex_, as create_window and has_window do.
bool FakeHost::has_window_locked(std::string_view label) const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const WindowSpec& w) { return w.label == label; });
}

bool FakeHost::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return has_window_locked(label);
}

std::expected<void, std::string> FakeHost::window_request(std::string_view what,
                                                          std::string_view label) {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, so a refused request is listed too. Showing "main" adds
    // "show:main" either way.
    window_requests_.push_back(std::string(what) + ":" + std::string(label));
    if (fail_window_requests_) {
        return std::unexpected(std::string(what) + " failed");
    }
    return {};
}

std::expected<void, std::string> FakeHost::unminimize(std::string_view label) {
    return window_request("unminimize", label);
}
std::expected<void, std::string> FakeHost::show(std::string_view label) {
    return window_request("show", label);
}
std::expected<void, std::string> FakeHost::focus(std::string_view label) {
    return window_request("focus", label);
}

std::optional<std::filesystem::path> FakeHost::app_data_dir() {
    std::lock_guard lock(mutex_);
    return app_data_dir_;
}

std::expected<void, std::string> FakeHost::open_uri(const std::string& uri) {
    std::lock_guard lock(mutex_);
    // Unlike window requests, a refused URI is not recorded. The error applies to every call until
    // fail_open_uri is given nullopt.
    if (open_uri_error_) {
        return std::unexpected(*open_uri_error_);
    }
    opened_uris_.push_back(uri);
    return {};
}

// The path argument is ignored, and only schemes that were accepted are listed.
std::expected<void, std::string> FakeHost::register_url_scheme(std::string_view scheme,
                                                               const std::filesystem::path&) {
    std::lock_guard lock(mutex_);
    if (fail_scheme_registration_) {
        return std::unexpected("the desktop refused the scheme");
    }
    registered_schemes_.emplace_back(scheme);
    return {};
}

void FakeHost::request_exit(int code) {
    std::lock_guard lock(mutex_);
    // Nothing exits; the code is just kept, and a later request replaces an earlier one.
    exit_code_ = code;
}

void FakeHost::set_app_data_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    app_data_dir_ = std::move(dir);
}
void FakeHost::fail_window_requests(bool fail) {
    std::lock_guard lock(mutex_);
    fail_window_requests_ = fail;
}
void FakeHost::fail_open_uri(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_uri_error_ = std::move(error);
}
void FakeHost::fail_scheme_registration(bool fail) {
    std::lock_guard lock(mutex_);
    fail_scheme_registration_ = fail;
}

// This and the accessors below return copies made under the lock, so a test can go through a
// result while other threads keep adding. A copy does not show later calls, so it has to be
// fetched again.
std::vector<FakeHost::PageCall> FakeHost::page_calls() const {
    std::lock_guard lock(mutex_);
    return page_calls_;
}
std::vector<WindowSpec> FakeHost::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}
std::vector<std::string> FakeHost::window_requests() const {
    std::lock_guard lock(mutex_);
    return window_requests_;
}
std::vector<std::string> FakeHost::opened_uris() const {
    std::lock_guard lock(mutex_);
    return opened_uris_;
}
std::vector<std::string> FakeHost::registered_schemes() const {
    std::lock_guard lock(mutex_);
    return registered_schemes_;
}
std::optional<int> FakeHost::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace shell

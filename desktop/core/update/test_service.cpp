// Signed records and the scripted update service of the self-update's tests.
#include "test_service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contracts/dev_signing.h"
#include "contracts/encoding.h"
#include "contracts/trust.h"
#include "json/codec.h"
#include "json/writer.h"

extern char** environ;

namespace update::testing {

// Each member is written with a comma after it, and the last comma is then turned into the closing
// brace. Values are escaped but not checked, so a test can also produce a record with wrong
// content.
std::string payload_json(const RecordSpec& spec) {
    std::string text = "{";
    auto member = [&text](std::string_view key, std::string_view value) {
        text += fmt::format("\"{}\":", key);
        json::write_escaped(text, value);
        text += ',';
    };
    member("format", spec.format);
    member("version", spec.version);
    member("platform", spec.platform);
    member("arch", spec.arch);
    member("channel", spec.channel);
    member("url", spec.url);
    member("sha256", spec.sha256);
    // Written by hand because the size is a bare number, while member() writes strings.
    text += fmt::format("\"size\":{},", spec.size);
    member("notes", spec.notes);
    member("pubDate", spec.pubDate);
    // Left out when unset, rather than written as null.
    if (spec.minimumVersion) {
        member("minimumVersion", *spec.minimumVersion);
    }
    text.back() = '}';
    return text;
}

std::string signed_answer(std::string_view payload) {
    // Loaded on the first call and kept for the rest of the run. Without a key there is nothing to
    // return, so a failure is recorded with its reason and the program then stops.
    static const auto key = [] {
        auto loaded = contracts::dev::SigningKey::load(
            contracts::dev::dev_key_path(contracts::EnvelopePurpose::LauncherUpdate));
        if (!loaded) {
            ADD_FAILURE() << loaded.error();
            std::abort();
        }
        return std::make_shared<contracts::dev::SigningKey>(std::move(*loaded));
    }();
    auto envelope = key->envelope("update-2026-1", "launcher-update", payload);
    return json::write_value(envelope.to_value());
}

contracts::TrustedKeys trusted_keys() {
    return trust::builtin_trusted_keys(contracts::EnvelopePurpose::LauncherUpdate);
}

std::string sha256_of(std::string_view bytes) {
    return encoding::sha256_hex(encoding::as_bytes(bytes));
}

// The handler keeps a pointer to this object, so the service must stay at one address while the
// server runs.
UpdateService::UpdateService()
    : server_([this](const core::testing::Request& request, core::testing::Response& response) {
          handle(request, response);
      }) {}

std::string UpdateService::package_url(std::string_view name) const {
    return fmt::format("{}/packages/{}", base_url(), name);
}

// Stays in force for all later update requests until the next call replaces it.
void UpdateService::answer(std::string body, int status) {
    std::lock_guard lock(mutex_);
    answer_body_ = std::move(body);
    answer_status_ = status;
}

// Signs a record that matches the bytes. The package is stored before the answer changes, so a
// client that sees the new offer can already fetch it. A later put_package() under the same name
// changes the bytes but not the record, which is how a mismatch is made.
RecordSpec UpdateService::offer(std::string_view version, std::string_view name,
                                std::string bytes) {
    RecordSpec spec;
    spec.version = std::string(version);
    spec.url = package_url(name);
    spec.sha256 = sha256_of(bytes);
    spec.size = bytes.size();
    put_package(std::string(name), std::move(bytes));
    answer(signed_answer(payload_json(spec)));
    return spec;
}

// Packages under other names stay, so an older offer can still be downloaded.
void UpdateService::put_package(std::string name, std::string bytes) {
    std::lock_guard lock(mutex_);
    packages_[std::move(name)] = std::move(bytes);
}

void UpdateService::cut_package_at(std::string name, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    cut_at_[std::move(name)] = bytes;
}

void UpdateService::stall_package_at(std::string name, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    stall_at_[std::move(name)] = bytes;
}

UpdateService::~UpdateService() {
    {
        // Set under the lock, so a stalled transfer can't miss it between testing the flag and
        // going to sleep. Waking it here lets it end at once instead of after its 60 seconds.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    ending_changed_.notify_all();
}

std::size_t UpdateService::package_requests() const {
    std::lock_guard lock(mutex_);
    return package_requests_;
}

void UpdateService::handle(const core::testing::Request& request,
                           core::testing::Response& response) {
    // Guards all the scripted state, as requests arrive on server threads while the test changes
    // the script.
    std::unique_lock lock(mutex_);
    if (request.path == "/launcher/update") {
        response.status = answer_status_;
        // With an empty body only the status is sent, without a content type.
        if (!answer_body_.empty()) {
            response.set_content(answer_body_, "application/json");
        }
        return;
    }
    constexpr std::string_view prefix = "/packages/";
    if (!request.path.starts_with(prefix)) {
        response.status = 404;
        return;
    }
    // Counted before the lookup, so requests for unknown names count too.
    ++package_requests_;
    // For "/packages/p" this leaves "p".
    const std::string name = request.path.substr(prefix.size());
    auto found = packages_.find(name);
    if (found == packages_.end()) {
        response.status = 404;
        return;
    }
    // A copy, because put_package() may replace the stored bytes once the lock is released, and
    // the providers below use them after this function has returned.
    const std::string bytes = found->second;
    auto cut = cut_at_.find(name);
    const std::optional<std::size_t> cut_at =
        cut == cut_at_.end() ? std::nullopt : std::optional<std::size_t>(cut->second);
    auto stall = stall_at_.find(name);
    const std::optional<std::size_t> stall_at =
        stall == stall_at_.end() ? std::nullopt : std::optional<std::size_t>(stall->second);
    auto hold = hold_;
    // The hold may block until the test opens it. With the lock still held, a test's offer() or
    // package_requests() would block as well, and the test could never get as far as opening it.
    lock.unlock();
    if (hold) {
        hold();
    }
    if (stall_at) {
        // Promise the whole length, send the first bytes, then nothing until the end.
        response.set_content_provider(
            bytes.size(), "application/octet-stream",
            [this, bytes, limit = *stall_at](size_t offset, size_t length,
                                             core::testing::DataSink& sink) {
                // With a limit of 100, a call for 64 bytes at offset 64 writes only 36; a call at
                // offset 100 goes on to the wait.
                if (offset < limit) {
                    sink.write(bytes.data() + offset, std::min(length, limit - offset));
                    return true;
                }
                // Waiting releases the mutex, so other requests are still answered during the
                // stall. The 60 seconds bound it if the service isn't destroyed first.
                std::unique_lock wait(mutex_);
                ending_changed_.wait_for(wait, std::chrono::seconds(60),
                                         [this] { return ending_; });
                // Ends the transfer short of the promised length, whether the wait was ended or
                // ran out.
                return false;
            });
        return;
    }
    if (!cut_at) {
        response.set_content(bytes, "application/octet-stream");
        return;
    }
    // Promise the whole length, then end the connection early.
    response.set_content_provider(
        bytes.size(), "application/octet-stream",
        [bytes, limit = *cut_at](size_t offset, size_t length, core::testing::DataSink& sink) {
            // Once the limit is reached the provider gives up, with fewer bytes sent than the
            // length announced. A limit of 0 sends no body at all.
            if (offset >= limit) {
                return false;
            }
            sink.write(bytes.data() + offset, std::min(length, limit - offset));
            return true;
        });
}

// Takes the arguments by value because the spawn call needs writable strings. The pointers in argv
// point into args, so args must stay unchanged until the program has been started.
int run_quietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Silences standard output only; error messages still reach the test's log.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // posix_spawnp returns the error as its result. There is no child to wait for in that case.
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal also gives -1, so callers only need to compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace update::testing

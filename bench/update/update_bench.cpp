// update_bench: downloads a 1 GiB package from the reference server the way the launcher does
// (hashing while writing) and times it beside `curl -o` followed by `sha256sum`; then installs
// a 512 MiB AppImage from a package on the same file system (linked, then verified) beside
// `cp` followed by `sync`. Peak memory growth of the download is the rise of the process's
// peak resident size. Each comparison prints its ratio per round and the median of the rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contracts/sha256.h"
#include "contracts/trust.h"
#include "files/fd_io.h"
#include "files/unique_fd.h"
#include "testing/refserver_process.h"
#include "tovrin/build_config.h"
#include "update/http.h"
#include "update/install.h"

// Times the launcher's update code against command-line tools doing equivalent work. main makes
// one scratch folder and runs the download comparison, the install comparison or both inside it.
// Each round yields a launcher/baseline ratio, so a value below 1 means the launcher was faster,
// and median sums the rounds up. Test data comes from write_package, whose digest the install step
// needs; baselines go through run, which blocks until the child ends, so elapsed time covers the
// whole program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ru_maxrss is in KiB on Linux and is a high-water mark that never falls, so the difference of two
// readings is above zero only when the peak rose between them.
long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Starts a program with its standard output discarded; its process id, or 0.
pid_t spawn(std::vector<std::string> args) {
    // The pointers refer into args, which is held by value, so the strings stay alive and writable
    // until posix_spawnp returns. The list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // 0 can mean failure because no child ever has process id 0.
    return rc == 0 ? pid : 0;
}

// Runs a program to its end with its standard output discarded; its exit status.
int run(std::vector<std::string> args) {
    const pid_t pid = spawn(std::move(args));
    if (pid == 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 covers both a program that could not be started and one ended by a signal; neither can be
    // mistaken for an exit status, which is 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file of `size` pseudo-random bytes and its digest.
std::string write_package(const std::filesystem::path& path, std::uint64_t size) {
    fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    encoding::Sha256 sha;
    std::string block(1 << 20, '\0');
    // The fixed seed makes each call of the same size write the same bytes. It must not be zero:
    // shifts and XORs of zero give zero, and the file would be all zeros.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    // Whole 1 MiB blocks are written, so a size that is not a multiple of 1 MiB is rounded up. The
    // callers pass exact multiples, for example 1 << 30, which gives 1024 blocks.
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(block.data() + i, &state, 8);
        }
        sha.add(block);
        (void)fsutil::write_all(fd.get(), block);
    }
    return sha.finish_hex();
}

// Sorts its own copy, so the caller's round order is kept. The list must not be empty, as mid - 1
// would wrap around. Three ratios give index 1, five give index 2.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The download of a `download_size` package from the reference server beside curl and
// sha256sum; 0, or the exit status of a failure.
int download_rounds(const std::filesystem::path& folder, std::uint64_t download_size) {
    fmt::print("writing a {} MiB package\n", download_size >> 20);
    const auto source = folder / "Tovrin.AppImage";
    write_package(source, download_size);
    if (run({"node", std::string(TOVRIN_SOURCE_DIR) + "/tools/refserver", "publish-launcher",
             "--version", "1.2.0", "--channel", "stable", "--platform", "linux", "--arch", "x64",
             "--file", source.string(), "--data", (folder / "rs").string()}) != 0) {
        fmt::print(stderr, "publish-launcher failed\n");
        return 1;
    }
    // From here on the server works from the rs folder alone, so this gigabyte need not stay on
    // disk during the rounds.
    std::filesystem::remove(source);
    ::setenv("TOVRIN_SOURCE_DIR", TOVRIN_SOURCE_DIR, 0);
    auto server = core::testing::RefServerProcess::start(
        {"--data", (folder / "rs").string(), "--key-dir", tovrin::build_config::dev_key_dir});
    if (!server) {
        fmt::print(stderr, "the reference server did not start: {}\n", server.error());
        return 1;
    }
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);

    auto client =
        update::http::UpdateClient::create(server->base_url() + "/api/v1", "update_bench");
    // Asks as version 0.1.0, below the 1.2.0 just published, so that there is an update to offer.
    auto checked = update::http::check(
        *client, trust::builtin_trusted_keys(contracts::EnvelopePurpose::LauncherUpdate),
        {"0.1.0", update::LauncherPlatform::linux, update::LauncherArch::x64,
         update::LauncherChannel::stable});
    // Two layers are tested: the outer one is empty when the check failed, the inner one when it
    // succeeded but offered nothing. Only then is the double dereference below valid.
    if (!checked || !*checked) {
        fmt::print(stderr, "no update offered: {}\n", checked ? "none" : checked.error().message());
        return 1;
    }
    const auto record = **checked;

    std::vector<double> download_ratios;
    for (int round = 0; round < 3; ++round) {
        // Clears the previous round's package, so each round starts without a downloaded file.
        std::filesystem::remove_all(folder / "updates");
        const long rss_before = peak_rss_kib();
        auto start = Clock::now();
        auto got = update::http::download(*client, record, folder / "updates", {});
        // Read before the result is looked at and before the memory reading, so neither is counted
        // in the time.
        const double ours = seconds_since(start);
        const long rss_growth = peak_rss_kib() - rss_before;
        if (!got) {
            fmt::print(stderr, "download failed: {}\n", got.error().message());
            return 1;
        }

        const auto curl_file = folder / "curl.bin";
        start = Clock::now();
        // Fetches the same address as the launcher did. The two programs run one after the other,
        // so the baseline is the sum of both, including their start-up.
        run({"curl", "-s", "--cacert", server->ca_file(), "-o", curl_file.string(), record.url});
        run({"sha256sum", curl_file.string()});
        const double theirs = seconds_since(start);
        std::filesystem::remove(curl_file);
        // MB here means 10^6 bytes: 1 GiB in 2 s prints as 537 MB/s.
        fmt::print(
            "download 1 GiB: launcher {:.2f} s ({:.0f} MB/s), curl -o + sha256sum {:.2f} s, "
            "ratio {:.2f}, peak RSS growth {} KiB\n",
            ours, download_size / ours / 1e6, theirs, ours / theirs, rss_growth);
        download_ratios.push_back(ours / theirs);
    }
    fmt::print("download 1 GiB: median ratio {:.2f} over {} rounds (goal at most 1.0)\n",
               median(download_ratios), download_ratios.size());

    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // "download" or "install" runs only that comparison; both by default.
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "download" && only != "install") {
        fmt::print(stderr, "usage: update_bench [download|install]\n");
        return 2;
    }
    const std::uint64_t download_size = std::uint64_t{1} << 30;
    const std::uint64_t install_size = std::uint64_t{512} << 20;
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    const auto folder =
        std::filesystem::temp_directory_path() / fmt::format("tovrin-update-bench-{}", ::getpid());
    std::filesystem::create_directories(folder / "updates");

    if (only != "install") {
        if (const int failed = download_rounds(folder, download_size); failed != 0) {
            return failed;
        }
    }
    if (only == "download") {
        std::filesystem::remove_all(folder);
        return 0;
    }
    fmt::print("writing a {} MiB AppImage package\n", install_size >> 20);
    // Both sides start from a flushed disk and a package written just before; the order
    // alternates so that neither always runs right after the other's writes.
    constexpr int install_rounds = 5;
    std::vector<double> install_ratios;
    for (int round = 0; round < install_rounds; ++round) {
        const auto package = folder / "updates" / "p.AppImage";
        // Writes its own inputs before the clock starts and returns nothing when the install
        // fails, so a failed round never enters the ratios.
        const auto ours_round = [&]() -> std::optional<double> {
            update::LauncherUpdate update;
            update.version = "1.2.0";
            // The digest must come from this very write, since the install verifies the package
            // against it.
            update.sha256 = write_package(package, install_size);
            update.size = {install_size};
            const auto image = folder / "Tovrin.AppImage";
            // A small 1 MiB file takes the place of the installed AppImage that the update is
            // applied to.
            write_package(image, 1 << 20);
            // Without this flush, writing back the 512 MiB package could fall into the timed part.
            run({"sync"});
            const auto start = Clock::now();
            auto plan = update::install::install_update(
                {update, package}, update::install::AppImage{image}, ::getpid(), {});
            const double seconds = seconds_since(start);
            if (!plan) {
                fmt::print(stderr, "install failed: {}\n", plan.error().message());
                return std::nullopt;
            }
            return seconds;
        };
        const auto theirs_round = [&]() {
            write_package(package, install_size);
            run({"sync"});
            const auto start = Clock::now();
            run({"cp", package.string(), (folder / "copy").string()});
            // This sync is inside the timed part, so the baseline pays for getting the copy to
            // disk and not just into the page cache.
            run({"sync"});
            const double seconds = seconds_since(start);
            // Deleting happens after the time is taken, and leaves the next round to create both
            // files afresh.
            std::filesystem::remove(folder / "copy");
            std::filesystem::remove(package);
            return seconds;
        };
        std::optional<double> ours;
        double theirs = 0;
        // Rounds 0, 2 and 4 run the launcher first, rounds 1 and 3 the baseline.
        if (round % 2 == 0) {
            ours = ours_round();
            theirs = theirs_round();
        } else {
            theirs = theirs_round();
            ours = ours_round();
        }
        if (!ours) {
            return 1;
        }
        install_ratios.push_back(*ours / theirs);
        fmt::print("install 512 MiB: launcher {:.2f} s, cp + sync {:.2f} s, ratio {:.2f}\n", *ours,
                   theirs, *ours / theirs);
    }
    fmt::print("install 512 MiB: median ratio {:.2f} over {} rounds (goal at most 1.2)\n",
               median(install_ratios), install_rounds);
    std::filesystem::remove_all(folder);
    return 0;
}

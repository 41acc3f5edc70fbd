// The account service's offline costs, each printed with its goal and ratio:
//   1. a 100-game store page with 200 cached 100 KiB images served offline
//      (goal: at most 50 ms; extra heap at most 3 times the answer);
//   2. one image store with eviction in a folder of 5,000 images (goal: at most 10 ms);
//   3. one prefetch of 50 images of 8 MiB from the reference server
//      (goal: peak heap growth at most 2 images for the one running job).
//
// The page's time is the whole answer as the command hands it to the window: the saved page
// read, its images inlined, and the JSON text written; with the CPU time and the page faults
// of each serve, which depend less on the machine's load than the wall time.
//
//   offline_bench [DIR [page|page-small-pages|evict|prefetch]]
//       works under DIR (default: a fresh temporary folder); runs one part when named;
//       page-small-pages serves the page with transparent huge pages off for the process
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/heap_meter.h"
#include "json/json.h"
#include "offline/account.h"
#include "offline/cache.h"
#include "offline/images.h"
#include "testing/refserver_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * 1024;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string png(std::size_t size, std::uint32_t seed) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size);
    for (std::size_t i = 8; i < size; ++i) {
        seed = seed * 1103515245 + 12345;
        bytes[i] = static_cast<char>(seed >> 24);
    }
    return bytes;
}

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::shared_ptr<offline::OfflineAccount> account(const fs::path& data, std::string_view settings) {
    write(data / "settings.json", settings);
    offline::AccountOptions options;
    options.token_store = [](const fs::path& folder) {
        return std::make_shared<auth::store::EncryptedFileStore>(folder, "bench-machine");
    };
    auto made = offline::account::create(data, nullptr, options);
    if (!made) {
        fmt::print(stderr, "offline_bench: {}\n", made.error().message());
        std::exit(1);
    }
    return *made;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The process's CPU time (user and system) and minor page faults so far.
struct Usage {
    double cpu_ms = 0;
    double faults = 0;
};

Usage usage_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

// The process's resident memory now, from /proc/self/statm.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / mib;
}

// The store page's answer as the account command hands it to the window.
std::string store_page_answer(const offline::OfflineAccount& service) {
    auto answer = service.store_games_text(std::nullopt);
    if (!answer ||
        !answer->ends_with(R"(,"offline":true,"cachedAt":"2026-01-01T00:00:00.000Z"})")) {
        fmt::print(stderr, "offline_bench: the page was not served from the cache\n");
        std::exit(1);
    }
    return std::move(*answer);
}

void store_page_offline(const fs::path& root) {
    const fs::path data = root / "page";
    auto service = account(data, R"({"schemaVersion":1,"account":{"offlineMode":true}})");
    json::Array items;
    for (int i = 0; i < 100; ++i) {
        const std::string capsule = fmt::format("https://images.example.test/capsule/{}.png", i);
        const std::string icon = fmt::format("https://images.example.test/icon/{}.png", i);
        offline::images::store(service->image_store(), capsule, png(100 * kib, i));
        offline::images::store(service->image_store(), icon, png(100 * kib, 1000 + i));
        json::Object game;
        game.insert_or_assign("id", json::Value(fmt::format("00000000-0000-4000-8000-{:012}", i)));
        game.insert_or_assign("slug", json::Value(fmt::format("game-{}", i)));
        game.insert_or_assign("title", json::Value(fmt::format("Game {}", i)));
        game.insert_or_assign("short", json::Value("A game."));
        game.insert_or_assign("capsuleUrl", json::Value(capsule));
        game.insert_or_assign("iconUrl", json::Value(icon));
        game.insert_or_assign("platforms", *json::parse(R"(["linux-x64"])"));
        game.insert_or_assign("price", *json::parse(R"({"model":"free","display":"Free"})"));
        items.push_back(json::Value(std::move(game)));
    }
    json::Object page;
    page.insert_or_assign("items", json::Value(std::move(items)));
    page.insert_or_assign("nextCursor", json::Value());
    (void)offline::cache::write(service->page_cache(), offline::cache::public_path("games"),
                                json::Value(std::move(page)), "2026-01-01T00:00:00.000Z");

    std::vector<double> times;
    std::vector<double> cpu;
    std::vector<double> faults;
    double first_ms = 0;
    double first_faults = 0;
    double first_cpu = 0;
    std::size_t answer_bytes = 0;
    std::size_t extra = 0;
    const double resident_before = resident_mib();
    for (int run = 0; run < 15; ++run) {
        const std::size_t before = bench::heap_in_use();
        bench::reset_peak();
        const Usage used = usage_now();
        const auto start = Clock::now();
        const std::string answer = store_page_answer(*service);
        times.push_back(ms_since(start));
        const Usage after = usage_now();
        cpu.push_back(after.cpu_ms - used.cpu_ms);
        faults.push_back(after.faults - used.faults);
        if (run == 0) {
            first_ms = times.back();
            first_faults = faults.back();
            first_cpu = cpu.back();
        }
        if (answer.find("\"capsuleUrl\":\"data:image/png;base64,") == std::string::npos) {
            fmt::print(stderr, "offline_bench: the answer has no inlined image\n");
            std::exit(1);
        }
        answer_bytes = answer.size();
        // Beyond the answer itself, which is still held here.
        const std::size_t held = bench::heap_in_use() - before;
        extra = std::max(extra, bench::heap_peak() - before - held);
    }
    const double ms = median(times);
    // What the serves left resident once their answers are gone.
    const double resident_growth = resident_mib() - resident_before;
    fmt::print(
        "store page offline: {:.1f} ms (goal 50 ms, ratio {:.2f}), cpu {:.1f} ms, {:.0f} page "
        "faults; first serve {:.1f} ms, cpu {:.1f} ms, {:.0f} page faults; answer {:.1f} MiB, "
        "extra heap {:.1f} MiB ({:.2f} x the answer, goal 3); resident afterwards {:+.1f} MiB\n",
        ms, ms / 50.0, median(cpu), median(faults), first_ms, first_cpu, first_faults,
        static_cast<double>(answer_bytes) / mib, static_cast<double>(extra) / mib,
        static_cast<double>(extra) / static_cast<double>(answer_bytes), resident_growth);
}

void store_with_eviction(const fs::path& root) {
    const std::size_t size = 4 * kib;
    const offline::images::ImageStore store{root / "full" / "images", 5000 * size};
    // Filled directly: storing each through the store would list the folder 5,000 times.
    for (int i = 0; i < 5000; ++i) {
        write(offline::images::file_of(store, fmt::format("https://images.example.test/{}", i)),
              png(size, i));
    }
    std::vector<double> times;
    for (int run = 0; run < 20; ++run) {
        const std::string image = png(size, 90'000 + run);
        const auto start = Clock::now();
        const bool kept = offline::images::store(
            store, fmt::format("https://images.example.test/new/{}", run), image);
        times.push_back(ms_since(start));
        if (!kept) {
            fmt::print(stderr, "offline_bench: the new image was not kept\n");
            std::exit(1);
        }
    }
    const double ms = median(times);
    fmt::print("store with eviction among 5,000 images: {:.2f} ms (goal 10 ms, ratio {:.2f})\n", ms,
               ms / 10.0);
}

void prefetch_large(const fs::path& root) {
    const fs::path server_data = root / "server";
    write(server_data / "media" / "image-0.png", png(8 * mib, 7));
    json::Array games;
    for (int i = 0; i < 50; ++i) {
        const std::string name = fmt::format("image-{}.png", i);
        if (i > 0) {
            fs::create_hard_link(server_data / "media" / "image-0.png",
                                 server_data / "media" / name);
        }
        json::Object game;
        game.insert_or_assign("capsuleUrl", json::Value("/media/" + name));
        games.push_back(json::Value(std::move(game)));
    }
    ::setenv("TOVRIN_SOURCE_DIR", TOVRIN_SOURCE_DIR, 0);
    auto server = core::testing::RefServerProcess::start({"--data", server_data.string()});
    if (!server) {
        fmt::print(stderr, "offline_bench: {}\n", server.error());
        std::exit(1);
    }
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    auto service = account(root / "prefetch",
                           R"({"schemaVersion":1,"account":{"imageCacheMib":1024,"apiUrl":")" +
                               server->base_url() + R"("}})");
    json::Value page(std::move(games));
    for (auto& game : page.as_array()) {
        const std::string url =
            server->base_url() + std::string(game.find("capsuleUrl")->as_string());
        game.as_object().insert_or_assign("capsuleUrl", json::Value(url));
    }

    const std::size_t before = bench::heap_in_use();
    bench::reset_peak();
    const auto start = Clock::now();
    service->prefetch_images(page);
    service->wait_for_prefetch();
    const double seconds = ms_since(start) / 1000.0;
    const std::size_t growth = bench::heap_peak() - before;
    std::size_t cached = 0;
    for (const auto& url : offline::images::collect_urls(page)) {
        cached += offline::images::is_cached(service->image_store(), url) ? 1 : 0;
    }
    fmt::print(
        "prefetch of 50 images of 8 MiB: {:.2f} s, {} cached; peak heap growth {:.1f} MiB "
        "({:.2f} images, goal 2 for one job)\n",
        seconds, cached, static_cast<double>(growth) / mib,
        static_cast<double>(growth) / (8.0 * mib));
    server->stop();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    if (argc > 1) {
        root = argv[1];
        fs::create_directories(root);
    } else {
        std::string pattern = (fs::temp_directory_path() / "offline-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return 1;
        }
        root = pattern;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "page") {
        store_page_offline(root);
    }
    if (only == "page-small-pages") {
        // This process only: the answer's memory then comes in 4 KiB pages.
        if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
            fmt::print(stderr, "offline_bench: huge pages could not be turned off\n");
            return 1;
        }
        store_page_offline(root);
    }
    if (only.empty() || only == "evict") {
        store_with_eviction(root);
    }
    if (only.empty() || only == "prefetch") {
        prefetch_large(root);
    }
    if (argc <= 1) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return 0;
}

// The parallel check of installed files by their chunk digests.
#include "install/check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "contracts/sha256.h"
#include "files/answer_within.h"
#include "files/fd_io.h"
#include "install/apply.h"
#include "install/safe_path.h"

namespace install {
namespace {

// A span of work reads at most about this much, so the cores share a large file.
constexpr std::uint64_t span_bytes = 8 << 20;
// Each read of a chunk's bytes, small enough to be hashed from the core's cache.
constexpr std::uint64_t read_block = 256 << 10;

struct Span {
    std::size_t file = 0;
    std::size_t first_chunk = 0;
    std::size_t end_chunk = 0;
    std::uint64_t offset = 0;  // of the first chunk
};

struct Reader {
    std::size_t file = SIZE_MAX;
    fsutil::UniqueFd fd;
    std::string buffer;
    encoding::Sha256 hasher;
};

// Checks the chunks of one span of `file`, setting their flags in `ok`.
void check_span(const Dir& game, const manifest::ManifestFile& file, const Span& span,
                Reader& reader, std::vector<char>& ok,
                const std::function<void(std::uint64_t)>& report) {
    if (reader.file != span.file) {
        reader.fd.reset();
        reader.file = span.file;
        if (auto fd = open_in(game, file.path)) {
            reader.fd = std::move(*fd);
            ::posix_fadvise(reader.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    std::uint64_t at = span.offset;
    for (std::size_t c = span.first_chunk; c < span.end_chunk; ++c) {
        const auto& chunk = file.chunks[c];
        bool read = static_cast<bool>(reader.fd);
        // Read in blocks that stay in the core's cache while they are hashed, rather than a
        // whole chunk that goes out to memory and back.
        for (std::uint64_t done = 0; read && done < chunk.size.value;) {
            reader.buffer.resize(std::min(read_block, chunk.size.value - done));
            read = fsutil::read_exact_at(reader.fd.get(), reader.buffer, at + done).has_value();
            if (read) {
                reader.hasher.add(reader.buffer);
                done += reader.buffer.size();
            }
        }
        const std::string digest = reader.hasher.finish_hex();  // starts it over
        ok[c] = read && digest == chunk.sha256;
        at += chunk.size.value;
        report(chunk.size.value);
    }
}

unsigned thread_count(unsigned asked) {
    if (asked > 0) {
        return asked;
    }
    return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace

bool FileCheck::right() const {
    return present && std::all_of(chunk_ok.begin(), chunk_ok.end(), [](bool ok) { return ok; });
}

bool for_each_index(std::size_t count, unsigned threads,
                    const std::function<bool(unsigned, std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](unsigned worker) {
        for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < count;) {
            if (!task(worker, i)) {
                stop.store(true);
            }
        }
    };
    const unsigned used = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::jthread> pool;
    try {
        pool.reserve(used);
        for (unsigned t = 0; t < used; ++t) {
            // Work for the calling thread: its drive calls are timed and refused with the caller's.
            pool.emplace_back(fsutil::in_same_work(work), t);
        }
    } catch (const std::system_error&) {
        stop.store(true);
        return false;
    }
    return true;  // every thread joins as `pool` goes
}

std::expected<std::vector<FileCheck>, download::DownloadError> check_files(
    const Dir& game, std::span<const manifest::ManifestFile> files,
    const download::JobControl& control, const CheckOptions& options) {
    const unsigned threads = thread_count(options.threads);
    std::vector<FileCheck> results(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        results[i].chunk_ok.assign(files[i].chunks.size(), false);
    }
    auto report = [&options](std::uint64_t bytes) {
        if (options.checked) {
            options.checked(bytes);
        }
    };

    // Which files are there at their size; the spans of those that are.
    std::vector<char> present(files.size(), 0);
    bool started = for_each_index(files.size(), threads, [&](unsigned, std::size_t i) {
        const auto& file = files[i];
        if (safe_path::check_relative(file.path)) {
            auto fd = open_in(game, file.path);
            struct stat st {};
            present[i] = fd && fsutil::drive_call([&] { return ::fstat(fd->get(), &st); }) == 0 &&
                         S_ISREG(st.st_mode) &&
                         static_cast<std::uint64_t>(st.st_size) == file.size.value;
        }
        if (!present[i]) {
            report(file.size.value);
        }
        return true;
    });
    std::vector<Span> spans;
    for (std::size_t i = 0; i < files.size(); ++i) {
        results[i].present = present[i] != 0;
        if (!present[i]) {
            continue;
        }
        const auto& chunks = files[i].chunks;
        std::uint64_t offset = 0;
        for (std::size_t c = 0; c < chunks.size();) {
            Span span{i, c, c, offset};
            std::uint64_t bytes = 0;
            while (
                span.end_chunk < chunks.size() &&
                (span.end_chunk == c || bytes + chunks[span.end_chunk].size.value <= span_bytes)) {
                bytes += chunks[span.end_chunk].size.value;
                ++span.end_chunk;
            }
            spans.push_back(span);
            offset += bytes;
            c = span.end_chunk;
        }
    }

    // One flag per chunk, written by one thread each: kept apart from vector<bool>'s packing.
    std::vector<std::vector<char>> ok(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        ok[i].assign(files[i].chunks.size(), 0);
    }
    std::vector<Reader> readers(threads);
    started = started && for_each_index(spans.size(), threads, [&](unsigned worker, std::size_t s) {
                  if (!control.check()) {
                      return false;
                  }
                  const Span& span = spans[s];
                  check_span(game, files[span.file], span, readers[worker], ok[span.file], report);
                  return true;
              });
    if (!started) {
        return std::unexpected(download::DownloadError::io(
            std::make_error_code(std::errc::resource_unavailable_try_again)));
    }
    if (auto checked = control.check(); !checked) {
        return std::unexpected(checked.error());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t c = 0; c < ok[i].size(); ++c) {
            results[i].chunk_ok[c] = ok[i][c] != 0;
        }
    }
    return results;
}

}  // namespace install

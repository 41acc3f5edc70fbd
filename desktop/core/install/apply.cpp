// Staging and file assembly: free-space check, download phase, assembly of each file.
#include "install/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "contracts/sha256.h"
#include "install/safe_path.h"
#include "install/state.h"

namespace install {
namespace {

namespace fs = std::filesystem;
using download::UniqueFd;
using download::fetch::chunk_stored;
using download::fetch::part_len;

std::unexpected<DownloadError> io_error(std::error_code ec) {
    return std::unexpected(DownloadError::io(ec));
}

bool is_staged(const Dir& files, const std::string& name, const manifest::ManifestFile& file) {
    UniqueFd fd(::openat(files.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file.size.value) {
        return false;
    }
    auto digest = download::fetch::sha256_file(std::move(fd));
    return digest && *digest == file.sha256;
}

class Assembler {
  public:
    Assembler(StagingContext& context, const Dir& game, const Dir& chunks, const Dir& files)
        : context_(context),
          job_(context.job),
          game_(game),
          chunks_(chunks),
          files_(files),
          env_{job_.client, job_.limiter, job_.retry,   *context.fetch,
               chunks.fd(), job_.control, job_.tracker, *job_.sleeper},
          session_(job_.client) {}

    std::expected<void, DownloadError> write(std::size_t index,
                                             const manifest::ManifestFile& file) {
        const std::string staged = fmt::format("{}-{}", file.sha256, index);
        const std::string temp = staged + ".tmp";
        UniqueFd out(::openat(files_.fd(), temp.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out) {
            return io_error(download::last_error());
        }
        encoding::Sha256 hasher;
        std::uint64_t written = 0;
        for (const auto& chunk : file.chunks) {
            if (auto stopped = job_.control.check(); !stopped) {
                return stopped;
            }
            auto bytes = chunk_bytes(chunk.sha256, chunk.size.value);
            if (!bytes) {
                return std::unexpected(bytes.error());
            }
            hasher.add(*bytes);
            if (auto done = download::write_all(out.get(), *bytes); !done) {
                return io_error(done.error());
            }
            // Start writeback now, so the final flush has little left to do.
            ::sync_file_range(out.get(), static_cast<off_t>(written),
                              static_cast<off_t>(bytes->size()), SYNC_FILE_RANGE_WRITE);
            written += bytes->size();
            job_.tracker.add(chunk.size.value);
        }
        if (auto synced = download::fsync_fd(out.get()); !synced) {
            return io_error(synced.error());
        }
        if (hasher.finish_hex() != file.sha256) {
            out.reset();
            ::unlinkat(files_.fd(), temp.c_str(), 0);
            return std::unexpected(DownloadError::ChunkCorrupt{file.path});
        }
        if (auto mode = set_executable_fd(out.get(), file.executable); !mode) {
            return io_error(mode.error());
        }
        out.reset();
        if (::renameat(files_.fd(), temp.c_str(), files_.fd(), staged.c_str()) != 0) {
            return io_error(download::last_error());
        }
        return {};
    }

  private:
    std::expected<std::string, DownloadError> chunk_bytes(const std::string& digest,
                                                          std::uint64_t size) {
        if (auto stored = apply::read_chunk(chunks_.fd(), digest, size)) {
            return std::move(*stored);
        }
        if (auto home = context_.reuse.find(digest); home != context_.reuse.end()) {
            if (auto copied = apply::copy_chunk_from_old(game_, home->second.first,
                                                         home->second.second, size, digest)) {
                return std::move(*copied);
            }
        }
        if (auto fetched = download::fetch::fetch_chunk(env_, session_, digest, size); !fetched) {
            return std::unexpected(fetched.error());
        }
        // Fetched bytes were counted as downloaded; this phase counts them as written.
        job_.tracker.subtract(size);
        if (auto stored = apply::read_chunk(chunks_.fd(), digest, size)) {
            return std::move(*stored);
        }
        return std::unexpected(DownloadError::ChunkCorrupt{digest});
    }

    StagingContext& context_;
    download::JobEnv& job_;
    const Dir& game_;
    const Dir& chunks_;
    const Dir& files_;
    download::fetch::FetchEnv env_;
    download::fetch::StorageSession session_;
};

}  // namespace

StagingContext fetch_context(download::JobEnv& job, std::string build_id,
                             std::vector<std::string> wanted) {
    return StagingContext{job,
                          std::make_unique<download::fetch::FetchContext>(
                              job.source, std::move(build_id), std::move(wanted), job.unix_now),
                          {}};
}

std::expected<UniqueFd, std::error_code> open_in(const Dir& root, std::string_view rel, int flags,
                                                 mode_t mode) {
    const auto [parent, name] = split_last(rel);
    std::optional<Dir> walked;
    if (!parent.empty()) {
        auto dir = root.walk(parent);
        if (!dir) {
            return std::unexpected(dir.error());
        }
        walked = std::move(*dir);
    }
    const Dir& at = walked ? *walked : root;
    UniqueFd fd(::openat(at.fd(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return std::unexpected(download::last_error());
    }
    return fd;
}

std::expected<void, std::error_code> set_executable_fd(int fd, bool on) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(download::last_error());
    }
    const mode_t old_mode = st.st_mode & 07777;
    const mode_t new_mode = on ? (old_mode | 0111) : (old_mode & ~mode_t{0111});
    if (new_mode != old_mode && ::fchmod(fd, new_mode) != 0) {
        return std::unexpected(download::last_error());
    }
    return {};
}

bool file_exists(const fs::path& game, std::string_view rel) {
    auto joined = safe_path::join(game, rel);
    struct stat st {};
    return joined && ::lstat(joined->c_str(), &st) == 0;
}

std::expected<void, DownloadError> remove_staging(const fs::path& game) {
    auto opened = open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (auto removed = opened->tovrin.remove_all(staging_folder); !removed) {
        return io_error(removed.error());
    }
    return {};
}

namespace apply {

std::string staged_name(const manifest::ManifestFile& file, std::size_t index) {
    return fmt::format("{}/files/{}-{}", staging_folder, file.sha256, index);
}

std::optional<std::string> read_chunk(int chunk_dir, const std::string& digest,
                                      std::uint64_t size) {
    UniqueFd fd(::openat(chunk_dir, digest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string bytes;
    if (static_cast<std::uint64_t>(st.st_size) == size) {
        bytes.resize(size);
        if (!download::read_exact_at(fd.get(), bytes, 0)) {
            return std::nullopt;
        }
        if (download::sha256_hex(bytes) == digest) {
            return bytes;
        }
    }
    ::unlinkat(chunk_dir, digest.c_str(), 0);
    return std::nullopt;
}

std::optional<std::string> copy_chunk_from_old(const Dir& game, std::string_view path,
                                               std::uint64_t offset, std::uint64_t size,
                                               const std::string& digest) {
    if (!safe_path::check_relative(path)) {
        return std::nullopt;
    }
    auto fd = open_in(game, path, O_RDONLY);
    if (!fd) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    if (!download::read_exact_at(fd->get(), bytes, offset) ||
        download::sha256_hex(bytes) != digest) {
        return std::nullopt;
    }
    return bytes;
}

std::vector<install::SwapOp> swap_ops(const fs::path& game, const FileList& files) {
    std::vector<install::SwapOp> ops;
    ops.reserve(files.size());
    for (const auto& [index, file] : files) {
        ops.push_back({file.path, staged_name(file, index), file_exists(game, file.path)});
    }
    return ops;
}

std::expected<Downloaded, DownloadError> apply_plan(StagingContext& context, const FileList& files,
                                                    const ChunkList& chunks) {
    download::JobEnv& job = context.job;
    auto opened = open_game(job.game, true);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto staging = opened->tovrin.walk(staging_folder, true);
    if (!staging) {
        return io_error(staging.error());
    }

    // Files staged completely by an earlier run are not written again.
    FileList pending;
    {
        auto staged_files = staging->walk("files");
        for (const auto& entry : files) {
            const std::string name = fmt::format("{}-{}", entry.second.sha256, entry.first);
            if (!staged_files || !is_staged(*staged_files, name, entry.second)) {
                pending.push_back(entry);
            }
        }
    }
    std::unordered_set<std::string_view> used;
    std::uint64_t pending_bytes = 0;
    for (const auto& [index, file] : pending) {
        pending_bytes += file.size.value;
        for (const auto& chunk : file.chunks) {
            used.insert(chunk.sha256);
        }
    }
    ChunkList to_fetch;
    for (const auto& chunk : chunks) {
        if (used.contains(chunk.first) && !context.reuse.contains(chunk.first)) {
            to_fetch.push_back(chunk);
        }
    }

    // Free space, before anything is written.
    {
        auto existing = staging->walk("chunks");
        std::uint64_t need = pending_bytes;
        for (const auto& [digest, size] : to_fetch) {
            const std::uint64_t have = existing ? part_len(existing->fd(), digest) : 0;
            need += size - std::min(have, size);
        }
        if (job.disk_space) {
            if (auto free = job.disk_space(job.game); free && *free < need) {
                return std::unexpected(DownloadError::NotEnoughSpace{need, *free});
            }
        }
    }

    auto chunk_dir = staging->walk("chunks", true);
    if (!chunk_dir) {
        return io_error(chunk_dir.error());
    }
    std::uint64_t total = 0;
    std::uint64_t present = 0;
    ChunkList missing;
    Downloaded downloaded;
    for (const auto& [digest, size] : to_fetch) {
        total += size;
        if (chunk_stored(chunk_dir->fd(), digest)) {
            present += size;
            continue;
        }
        present += std::min(part_len(chunk_dir->fd(), digest), size);
        missing.emplace_back(digest, size);
        downloaded.chunks += 1;
        downloaded.bytes += size;
    }
    job.tracker.set_phase(::state::ProgressPhase::downloading, present, total);
    download::fetch::FetchEnv env{job.client,      job.limiter, job.retry,   *context.fetch,
                                  chunk_dir->fd(), job.control, job.tracker, *job.sleeper};
    if (auto fetched = download::fetch::fetch_all(env, missing, job.connections); !fetched) {
        return std::unexpected(fetched.error());
    }
    job.tracker.flush();

    auto files_dir = staging->walk("files", true);
    if (!files_dir) {
        return io_error(files_dir.error());
    }
    job.tracker.set_phase(::state::ProgressPhase::installing, 0, pending_bytes);
    // The last pending file that needs each chunk: once it is staged the chunk file goes, so
    // most chunk bytes are dropped from the page cache before they are ever written back.
    std::unordered_map<std::string_view, std::size_t> last_use;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        for (const auto& chunk : pending[k].second.chunks) {
            last_use[chunk.sha256] = k;
        }
    }
    Assembler assembler(context, opened->game, *chunk_dir, *files_dir);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto& [index, file] = pending[k];
        if (auto written = assembler.write(index, file); !written) {
            return std::unexpected(written.error());
        }
        for (const auto& chunk : file.chunks) {
            if (last_use[chunk.sha256] == k) {
                ::unlinkat(chunk_dir->fd(), chunk.sha256.c_str(), 0);
            }
        }
    }
    job.tracker.flush();
    return downloaded;
}

}  // namespace apply
}  // namespace install

// Install per package kind, detection of how the launcher was installed, and the restart
// program that starts the new version after this process has ended.
#include "update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "base/overloaded.h"
#include "contracts/encoding.h"
#include "files/fd_io.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"
#include "files/utf8.h"
#include "hashing_copy.h"
#include "ipc/update_records.h"
#include "json/enumeration.h"
#include "json/record_codec.h"
#include "json/utf8.h"
#include "macos_bundle.h"

extern char** environ;

namespace update::install {
namespace {

std::optional<std::string_view> lookup(const Environment& env, std::string_view name) {
    for (const auto& [key, value] : env) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// True when `path` is `root` or lies below it, compared by components.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    const auto p = path.lexically_normal();
    const auto r = root.lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri) {
        if (ri->empty()) {
            continue;  // the empty last component of a path ending in "/"
        }
        if (pi == p.end() || *pi != *ri) {
            return false;
        }
        ++pi;
    }
    return true;
}

bool is_regular_file(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_name_text(const std::filesystem::path& path) {
    return core::utf8_lossy(path.filename().native());
}

// Reads `source` to its end through SHA-256, also writing it to `copy` when it is open, and
// checks size and digest against the record.
std::expected<void, UpdateError> verify_read(const DownloadedUpdate& downloaded, int source,
                                             int copy) {
    const std::uint64_t expected_size = downloaded.update.size;
    const auto hashed = hash_and_copy(source, copy, expected_size);
    if (!hashed) {
        return std::unexpected(UpdateError::io(hashed.error()));
    }
    if (hashed->size != expected_size ||
        encoding::hex_lower(hashed->sha256) != downloaded.update.sha256) {
        return std::unexpected(UpdateError::Mismatch{
            fmt::format("{} changed since it was downloaded", downloaded.path.string())});
    }
    return {};
}

std::expected<void, UpdateError> read_verified(const DownloadedUpdate& downloaded,
                                               const fsutil::UniqueFd& copy) {
    // A package in the data folder may be anything by now: a pipe there must not hold the
    // install.
    auto source = fsutil::open_regular(downloaded.path);
    if (!source) {
        return std::unexpected(UpdateError::io(source.error()));
    }
    return verify_read(downloaded, source->get(), copy.get());
}

// Makes the staged file executable and puts it on the disk.
std::expected<void, UpdateError> finish_staged(int staged) {
    if (::fchmod(staged, 0755) != 0 || ::fsync(staged) != 0) {
        return std::unexpected(UpdateError::io(fsutil::last_error()));
    }
    return {};
}

// Copies the package to `staged` while hashing it; the copy is kept only when size and digest
// match the record, and only then becomes executable.
std::expected<void, UpdateError> stage_verified_copy(const DownloadedUpdate& downloaded,
                                                     const std::filesystem::path& staged) {
    // Open for reading too: the copy is hashed as it is read back.
    const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(UpdateError::io(fsutil::last_error()));
    }
    fsutil::UniqueFd target(fd);
    if (auto verified = read_verified(downloaded, target); !verified) {
        return verified;
    }
    if (auto finished = finish_staged(target.get()); !finished) {
        return finished;
    }
    if (auto closed = target.close(); !closed) {
        return std::unexpected(UpdateError::io(closed.error()));
    }
    return {};
}

// The package, opened, when a second link to it in `folder` is exactly what a copy there would
// be once the package's name is gone: a regular file with no other name (so no other name can
// write into the installed launcher), owned by this user, with the group a new file in the
// folder gets.
std::optional<fsutil::UniqueFd> open_linkable(const std::filesystem::path& package,
                                              const std::filesystem::path& folder) {
    fsutil::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat file {};
    struct stat dir {};
    if (!fd || ::fstat(fd.get(), &file) != 0 || ::stat(folder.c_str(), &dir) != 0) {
        return std::nullopt;
    }
    const gid_t new_file_group = (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : ::getegid();
    if (!S_ISREG(file.st_mode) || file.st_nlink != 1 || file.st_uid != ::geteuid() ||
        file.st_gid != new_file_group) {
        return std::nullopt;
    }
    return fd;
}

// Where the package lies on the AppImage's file system, `staged` becomes a second name of the
// package itself: nothing is copied, and deleting the package afterwards frees no blocks (on a
// disk that discards freed blocks that costs as much as the copy). The link is made before the
// hash, so the bytes verified are the ones the rename puts in place. False when the package
// cannot be linked there; the caller copies it then.
std::expected<bool, UpdateError> stage_verified_link(const DownloadedUpdate& downloaded,
                                                     const std::filesystem::path& staged) {
    auto package = open_linkable(downloaded.path, staged.parent_path());
    if (!package) {
        return false;
    }
    // Through the descriptor, so the name linked is the file just checked.
    const std::string opened = fmt::format("/proc/self/fd/{}", package->get());
    if (::linkat(AT_FDCWD, opened.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return false;
    }
    if (auto verified = verify_read(downloaded, package->get(), -1); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    if (auto finished = finish_staged(package->get()); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    return true;
}

std::expected<RestartPlan, UpdateError> install_appimage(const DownloadedUpdate& downloaded,
                                                         const AppImage& method, pid_t pid,
                                                         const Environment& env) {
    const std::filesystem::path folder = method.file.parent_path();
    if (folder.empty() || !method.file.has_filename()) {
        return std::unexpected(UpdateError::Unsupported{"the AppImage has no folder"});
    }
    const auto staged = folder / fmt::format(".{}.update-{}", file_name_text(method.file), pid);
    auto put_in_place = [&]() -> std::expected<void, UpdateError> {
        ::unlink(staged.c_str());  // a leftover of an earlier try by a process with this id
        auto linked = stage_verified_link(downloaded, staged);
        if (!linked) {
            return std::unexpected(std::move(linked.error()));
        }
        if (!*linked) {
            if (auto copied = stage_verified_copy(downloaded, staged); !copied) {
                return copied;
            }
        }
        if (::rename(staged.c_str(), method.file.c_str()) != 0) {
            return std::unexpected(UpdateError::io(fsutil::last_error()));
        }
        return {};
    };
    if (auto placed = put_in_place(); !placed) {
        ::unlink(staged.c_str());
        return std::unexpected(std::move(placed.error()));
    }
    fsync_path(folder);
    ::unlink(downloaded.path.c_str());
    RestartPlan plan = restart_script(pid, method.file, false);
    plan.env = appimage_env(env);
    return plan;
}

std::expected<RestartPlan, UpdateError> install_windows(const DownloadedUpdate& downloaded,
                                                        const WindowsInstaller& method, pid_t pid) {
    if (auto verified = sha256_file(downloaded); !verified) {
        return std::unexpected(std::move(verified.error()));
    }
    return RestartPlan{
        "powershell.exe",
        {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-EncodedCommand",
         encode_powershell(windows_script(pid, downloaded.path, method.executable))},
        {}};
}

}  // namespace

std::string_view method_text(const InstallMethod& method) {
    // The alternatives stand in the order of the answers' texts, declared once with them.
    static_assert(std::variant_size_v<InstallMethod> ==
                  json::enumeration<ipc::InstallMethod>.texts.size());
    return json::enum_text(static_cast<ipc::InstallMethod>(method.index()));
}

Environment current_environment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return env;
}

std::expected<std::filesystem::path, std::error_code> running_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return exe;
}

std::optional<std::filesystem::path> running_appimage(const std::filesystem::path& exe,
                                                      const Environment& env) {
    const auto appimage = lookup(env, "APPIMAGE");
    const auto appdir = lookup(env, "APPDIR");
    if (appimage && appimage->starts_with('/') && is_regular_file(*appimage) && appdir &&
        !appdir->empty() && lies_within(exe, *appdir)) {
        return std::filesystem::path(*appimage);
    }
    return std::nullopt;
}

InstallMethod detect_method(const std::expected<std::filesystem::path, std::error_code>& exe,
                            const Environment& env) {
    if (!exe) {
        return Unsupported{fmt::format("can't find the launcher: {}", exe.error().message())};
    }
    if (auto appimage = running_appimage(*exe, env)) {
        return AppImage{std::move(*appimage)};
    }
    if (exe->is_absolute() && lies_within(*exe, "/usr")) {
        return PackageManager{};
    }
    return Unsupported{"not started from an AppImage"};
}

InstallMethod detect_method() {
    return detect_method(running_executable(), current_environment());
}

std::expected<void, UpdateError> sha256_file(const DownloadedUpdate& downloaded) {
    return read_verified(downloaded, fsutil::UniqueFd());
}

std::expected<RestartPlan, UpdateError> install_update(const DownloadedUpdate& downloaded,
                                                       const InstallMethod& method, pid_t pid,
                                                       const Environment& env) {
    return std::visit(
        base::overloaded{
            [](const PackageManager&) -> std::expected<RestartPlan, UpdateError> {
                return std::unexpected(UpdateError::PackageManaged{});
            },
            [](const Unsupported& m) -> std::expected<RestartPlan, UpdateError> {
                return std::unexpected(UpdateError::Unsupported{m.reason});
            },
            [&](const AppImage& m) { return install_appimage(downloaded, m, pid, env); },
            [&](const WindowsInstaller& m) { return install_windows(downloaded, m, pid); },
            [&](const MacosApp& m) { return install_macos(downloaded, m, pid); },
        },
        method);
}

std::expected<RestartPlan, UpdateError> install_update(const DownloadedUpdate& downloaded,
                                                       const InstallMethod& method) {
    return install_update(downloaded, method, ::getpid(), current_environment());
}

RestartPlan restart_script(pid_t pid, const std::filesystem::path& path, bool macos_bundle) {
    std::string script = R"(while kill -0 "$1" 2>/dev/null; do sleep 0.2; done; )";
    script += macos_bundle ? R"(exec open -n "$2")" : R"(exec "$2")";
    return RestartPlan{"/bin/sh", {"-c", script, "sh", std::to_string(pid), path.string()}, {}};
}

std::vector<EnvChange> appimage_env(const Environment& env) {
    const std::string appdir(lookup(env, "APPDIR").value_or(""));
    std::vector<EnvChange> changes;
    for (const auto& [name, value] : env) {
        if (name == "OWD" || name == "ARGV0" || name == "APPDIR" || name == "APPIMAGE") {
            changes.push_back({name, std::nullopt});
            continue;
        }
        if (appdir.empty() || value.find(appdir) == std::string::npos) {
            continue;
        }
        std::string kept;
        bool first = true;
        bool kept_a_piece = false;  // a piece that is not empty: ":" alone searches nothing
        std::size_t start = 0;
        for (;;) {
            const auto colon = value.find(':', start);
            std::string_view piece = std::string_view(value).substr(
                start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!piece.starts_with(appdir)) {
                if (!first) {
                    kept += ':';
                }
                kept += piece;
                first = false;
                kept_a_piece = kept_a_piece || !piece.empty();
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
        if (kept_a_piece) {
            changes.push_back({name, kept});
        } else {
            changes.push_back({name, std::nullopt});
        }
    }
    return changes;
}

std::string quote_powershell(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : core::utf8_lossy(path.native())) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

std::string windows_script(pid_t pid, const std::filesystem::path& package,
                           const std::filesystem::path& executable) {
    const std::string quoted = quote_powershell(package);
    return fmt::format(
        "$ErrorActionPreference = 'Continue'\n"
        "Wait-Process -Id {} -Timeout 300 -ErrorAction SilentlyContinue\n"
        "Start-Process -FilePath {} -ArgumentList '/S' -Wait\n"
        "Remove-Item -LiteralPath {} -Force -ErrorAction SilentlyContinue\n"
        "Start-Process -FilePath {}\n",
        pid, quoted, quoted, quote_powershell(executable));
}

std::string encode_powershell(std::string_view script) {
    std::vector<std::uint8_t> utf16;
    std::string text = core::utf8_lossy(script);
    std::size_t at = 0;
    while (at < text.size()) {
        auto cp = json::decode_utf8(text, at);
        char32_t c = cp.value_or(U'\uFFFD');
        if (!cp) {
            ++at;
        }
        auto unit = [&utf16](std::uint32_t u) {
            utf16.push_back(static_cast<std::uint8_t>(u & 0xFF));
            utf16.push_back(static_cast<std::uint8_t>(u >> 8));
        };
        if (c >= 0x10000) {
            const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(static_cast<std::uint32_t>(c));
        }
    }
    return encoding::encode_canonical_base64(utf16);
}

void fsync_path(const std::filesystem::path& path) {
    // Never waits on a pipe put at the name; fsync then just fails on it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::expected<void, std::error_code> spawn_detached(const RestartPlan& plan) {
    // The child's environment: this process's, with the plan's changes applied in order.
    Environment env = current_environment();
    for (const auto& change : plan.env) {
        std::erase_if(env, [&](const auto& entry) { return entry.first == change.name; });
        if (change.value) {
            env.emplace_back(change.name, *change.value);
        }
    }
    std::vector<std::string> env_texts;
    env_texts.reserve(env.size());
    for (const auto& [name, value] : env) {
        env_texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : env_texts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args;
    args.push_back(plan.program);
    args.insert(args.end(), plan.args.begin(), plan.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    int rc = 0;
    for (int fd = 0; fd < 3 && rc == 0; ++fd) {
        rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    pid_t child = 0;
    if (rc == 0) {
        rc = ::posix_spawn(&child, plan.program.c_str(), &actions, &attributes, argv.data(),
                           envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    return {};
}

}  // namespace update::install

template struct json::RecordCodec<update::install::EnvChange>;
template struct json::RecordCodec<update::install::RestartPlan>;

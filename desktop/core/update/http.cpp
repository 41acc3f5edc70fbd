// The update service client: the update check request and the package download.
#include "update/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "contracts/encoding.h"
#include "contracts/sha256.h"
#include "files/fd_io.h"
#include "files/unique_fd.h"
#include "json/reader.h"
#include "net/encoding.h"

namespace update::http {
namespace {

// Collects the answer of the update check, stopping at the head unless it is 200 and at the
// first byte past the limit.
class AnswerReader final : public net::ResponseReader {
  public:
    // The status is stored before the test, so a 204 or a 500 can still be told apart after the
    // transfer was ended here. Their bodies are never collected.
    bool on_head(const net::ResponseHead& head) override {
        status = head.status;
        return status == 200;
    }
    bool on_body(std::string_view piece) override {
        // The sum is tested before the append, so the body never outgrows the limit: with 65,000
        // bytes held, a piece of 536 is still taken and one of 537 ends the transfer.
        if (body.size() + piece.size() > max_answer_size) {
            too_long = true;
            return false;
        }
        body.append(piece);
        return true;
    }

    std::uint16_t status = 0;
    std::string body;
    bool too_long = false;
};

}  // namespace

net::HttpClientOptions client_options(std::string_view base_url, std::string_view user_agent,
                                      net::LowSpeedLimit stall) {
    net::HttpClientOptions options;
    options.total_timeout.reset();
    options.connect_timeout = std::chrono::seconds(20);
    options.head_timeout = std::chrono::seconds(60);
    options.max_redirects = 10;
    // Decided by the base address alone, so an https base keeps plain http refused for everything
    // this client requests.
    options.allow_plain_http = base_url.starts_with("http://");
    options.user_agent = std::string(user_agent);
    // Pieces of the same size reach both readers, the check's and the package's.
    options.body_piece_size = piece_size;
    options.low_speed = stall;
    return options;
}

std::expected<UpdateClient, UpdateError> UpdateClient::create(std::string_view base_url,
                                                              std::string_view user_agent,
                                                              net::LowSpeedLimit stall) {
    // Without its trailing slashes the base can be joined to "/launcher/update" with exactly one
    // slash between them.
    std::string base(trim_trailing_slashes(base_url));
    auto built = net::HttpClient::build(client_options(base, user_agent, stall));
    if (!built) {
        return std::unexpected(network_error(built.error()));
    }
    // The base is moved only now, after client_options has looked at it. The HTTP client sits
    // behind a shared pointer, so copies of an UpdateClient use the same one.
    return UpdateClient(std::move(base),
                        std::make_shared<const net::HttpClient>(std::move(*built)));
}

QueryPairs update_query(const UpdateConfig& config) {
    return {{"platform", std::string(platform_text(config.platform))},
            {"arch", std::string(arch_text(config.arch))},
            {"current", config.current_version},
            {"channel", std::string(channel_text(config.channel))}};
}

UpdateError network_error(const net::HttpFailure& failure) {
    return UpdateError::Network{failure.message()};
}

std::expected<std::optional<json::Value>, UpdateError> fetch_update(const UpdateClient& client,
                                                                    const UpdateConfig& config,
                                                                    std::stop_token stop) {
    std::string url = client.base_url() + "/launcher/update";
    // The first pair is introduced by "?" and the later ones by "&", giving
    // "?platform=...&arch=...&current=...&channel=...". Keys and values are both encoded, so a "+"
    // in a version such as 1.0+5 is sent as %2B and not read as a space.
    char separator = '?';
    for (const auto& [key, value] : update_query(config)) {
        url += separator;
        url += net::form_urlencode(key);
        url += '=';
        url += net::form_urlencode(value);
        separator = '&';
    }
    AnswerReader reader;
    auto sent = client.http().perform({net::Method::get, url, {}, {}}, reader, std::move(stop));
    if (!sent) {
        return std::unexpected(network_error(sent.error()));
    }
    // Tested before the status: an answer that is too long did begin with 200, and its cut-off
    // body would otherwise go on to the parser.
    if (reader.too_long) {
        return std::unexpected(UpdateError::Network{
            fmt::format("the answer is longer than {} bytes", max_answer_size)});
    }
    // An empty optional inside a successful result means there is no update; errors travel in the
    // other half of the expected.
    if (reader.status == 204) {
        return std::nullopt;
    }
    if (reader.status != 200) {
        return std::unexpected(UpdateError::Server{reader.status});
    }
    auto parsed = json::parse(reader.body);
    if (!parsed) {
        return std::unexpected(
            UpdateError::Untrusted{fmt::format("not JSON: {}", parsed.error().message())});
    }
    return std::optional<json::Value>(std::move(*parsed));
}

std::expected<std::optional<LauncherUpdate>, UpdateError> check(const UpdateClient& client,
                                                                const contracts::TrustedKeys& keys,
                                                                const UpdateConfig& config,
                                                                std::stop_token stop) {
    auto answer = fetch_update(client, config, std::move(stop));
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    // Two layers are opened in turn: the expected (did the request work) above, the optional (was
    // there an answer) here. Only then does **answer reach the JSON.
    if (!*answer) {
        return std::nullopt;
    }
    auto checked = check_for_update(keys, **answer, config);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::optional<LauncherUpdate>(std::move(*checked));
}

// Walks the text by characters, not bytes: the lead byte tells how many bytes belong together, and
// the loop moves on by that many. "1.2/é" becomes "1.2__", one "_" for the slash and one for the
// two bytes of "é". As "/" is never kept, the result can't add a folder level to the path it goes
// into.
std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Plain char may be signed, and bytes from 0x80 up would then be negative and fail the
        // range tests below.
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '.' || byte == '-';
        out += kept ? static_cast<char>(byte) : '_';
        // A character outside ASCII is one "_" however many bytes it takes.
        std::size_t length = 1;
        if (byte >= 0xF0) {
            length = 4;
        } else if (byte >= 0xE0) {
            length = 3;
        } else if (byte >= 0xC0) {
            length = 2;
        }
        // Only continuation bytes (10xxxxxx) are swallowed, up to the announced length and the end
        // of the text. In malformed input a lead byte followed by "A" gives "_A", so the letter
        // isn't lost, and a stray continuation byte gives a "_" of its own.
        std::size_t next = i + 1;
        while (next < text.size() && next < i + length &&
               (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            ++next;
        }
        i = next;
    }
    return out;
}

std::string package_file_name(const LauncherUpdate& update) {
    // Used for every platform other than the two tested below.
    std::string_view suffix = ".AppImage";
    if (update.platform == LauncherPlatform::windows) {
        suffix = "-setup.exe";
    } else if (update.platform == LauncherPlatform::macos) {
        suffix = ".app.tar.gz";
    }
    return fmt::format("tovrin-launcher-{}{}", sanitize_file_name(update.version), suffix);
}

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
    std::filesystem::path partial = final_path;
    // Only the last extension goes: "tovrin-launcher-1.2.3.AppImage" becomes
    // "tovrin-launcher-1.2.3.part", and a macOS name ends in ".app.tar.part".
    partial.replace_extension("part");
    return partial;
}

namespace {

// Writes the package into the partial file while counting and hashing it.
class PackageWriter final : public net::ResponseReader {
  public:
    // The record and the progress callback are kept by reference, so both must outlive the writer;
    // the path is owned.
    PackageWriter(const LauncherUpdate& update, std::filesystem::path partial,
                  const Progress& progress)
        : update_(update), partial_(std::move(partial)), progress_(progress) {}

    bool on_head(const net::ResponseHead& head) override {
        status_ = head.status;
        if (status_ != 200) {
            // No error is recorded here, which is how download() tells a refused status from a
            // failure of the writer itself.
            return false;
        }
        // An earlier run's partial file goes, and the new one is made new: a link left at the
        // name would carry the package to another file, a named pipe would hold the download.
        // A folder there stays and fails the download (EISDIR).
        if (::unlink(partial_.c_str()) != 0 && errno != ENOENT) {
            error_ = UpdateError::io(fsutil::last_error());
            return false;
        }
        // O_EXCL makes the open fail if something took the name again after the unlink, instead of
        // writing into it.
        const int fd =
            ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            error_ = UpdateError::io(fsutil::last_error());
            return false;
        }
        file_ = fsutil::UniqueFd(fd);
        // Set only once the open has succeeded, so the cleanup in download() never removes
        // something this run didn't create.
        created_ = true;
        return true;
    }

    bool on_body(std::string_view piece) override {
        // Counted and tested before the piece is hashed or written, so the file never exceeds the
        // signed size. With 100 bytes signed and 90 written, a piece of 20 ends the transfer and
        // the file stays at 90.
        count_ += piece.size();
        if (count_ > update_.size) {
            error_ = UpdateError::Mismatch{
                fmt::format("more than the signed {} bytes", update_.size.value)};
            return false;
        }
        sha_.add(piece);
        if (auto written = fsutil::write_all(file_.get(), piece); !written) {
            error_ = UpdateError::io(written.error());
            return false;
        }
        // The callback may be empty, and calling an empty std::function throws.
        if (progress_) {
            progress_(count_, update_.size);
        }
        return true;
    }

    // The checks at the end of the body, then the flush.
    std::expected<void, UpdateError> finish() {
        // Only a shortfall can show here, since on_body has already stopped any excess.
        if (count_ != update_.size) {
            return std::unexpected(UpdateError::Mismatch{
                fmt::format("{} bytes, signed {}", count_, update_.size.value)});
        }
        const auto digest = sha_.finish();
        std::string got = encoding::hex_lower(digest);
        // Compared as text, so the record's digest has to be lower-case hexadecimal to match.
        if (got != update_.sha256) {
            return std::unexpected(
                UpdateError::Mismatch{fmt::format("sha256 {}, signed {}", got, update_.sha256)});
        }
        // Flushed before download() renames the file, so the final name isn't given to data that
        // may not have reached the disk.
        if (::fsync(file_.get()) != 0) {
            return std::unexpected(UpdateError::io(fsutil::last_error()));
        }
        // Closed explicitly because a failure reported by close still counts as a failed download.
        if (auto closed = file_.close(); !closed) {
            return std::unexpected(UpdateError::io(closed.error()));
        }
        return {};
    }

    std::uint16_t status() const { return status_; }
    bool created() const { return created_; }
    const std::optional<UpdateError>& error() const { return error_; }
    void close() { file_ = fsutil::UniqueFd(); }

  private:
    const LauncherUpdate& update_;
    std::filesystem::path partial_;
    const Progress& progress_;
    std::uint16_t status_ = 0;
    fsutil::UniqueFd file_;
    bool created_ = false;
    encoding::Sha256 sha_;
    std::uint64_t count_ = 0;
    // The reason behind a false from on_head or on_body, which can't carry one themselves.
    std::optional<UpdateError> error_;
};

}  // namespace

// The package is written under its partial name, checked by finish(), and only then renamed, so
// the final name never stands for an unchecked download.
std::expected<DownloadedUpdate, UpdateError> download(const UpdateClient& client,
                                                      const LauncherUpdate& update,
                                                      const std::filesystem::path& folder,
                                                      const Progress& progress,
                                                      std::stop_token stop) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(UpdateError::io(ec));
    }
    const std::filesystem::path final_path = folder / package_file_name(update);
    const std::filesystem::path partial = partial_path(final_path);

    PackageWriter writer(update, partial, progress);
    auto sent =
        client.http().perform({net::Method::get, update.url, {}, {}}, writer, std::move(stop));
    // Shared exit for failures once the transfer was tried: closes the file, then removes it if
    // this run made it. A failed removal is ignored so the caller gets the original error.
    auto failed = [&](UpdateError error) -> std::expected<DownloadedUpdate, UpdateError> {
        writer.close();
        if (writer.created()) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
        }
        return std::unexpected(std::move(error));
    };
    // Asked before the transfer's own result, because the writer knows the exact cause, such as a
    // full disk or too many bytes.
    if (writer.error()) {
        return failed(*writer.error());
    }
    if (!sent) {
        return failed(network_error(sent.error()));
    }
    if (writer.status() != 200) {
        // Nothing to clean up: for such a status on_head returned before touching the partial
        // file.
        return std::unexpected(UpdateError::Server{writer.status()});
    }
    if (auto finished = writer.finish(); !finished) {
        return failed(std::move(finished.error()));
    }
    // Both names lie in the same folder, so the rename moves no data, and on POSIX systems it
    // replaces an earlier package of that name in one step.
    if (std::filesystem::rename(partial, final_path, ec); ec) {
        return std::unexpected(UpdateError::io(ec));  // left for the next start's cleanup
    }
    return DownloadedUpdate{update, final_path};
}

}  // namespace update::http

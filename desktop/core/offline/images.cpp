#include "offline/images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <tuple>

#include "api/client.h"
#include "contracts/encoding.h"
#include "files/dir_stream.h"
#include "files/fd_io.h"
#include "files/fsutil.h"
#include "files/unique_fd.h"

namespace offline::images {

namespace fs = std::filesystem;

namespace {

bool starts_with_at(std::string_view bytes, std::size_t at, std::string_view text) {
    return bytes.size() >= at + text.size() && bytes.substr(at, text.size()) == text;
}

// Reads the whole of a regular file of at most `limit` bytes into `out`, keeping its room
// from the last file.
bool read_image_file(int fd, std::uint64_t limit, std::string& out) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > limit) {
        return false;
    }
    // One byte more than the size tells the end in the first read.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(used * 2, limit + 1)));
        }
        const auto n = fsutil::read_some(fd, std::span(out).subspan(used));
        if (!n) {
            return false;
        }
        if (*n == 0) {
            break;
        }
        used += *n;
        if (used > limit) {
            return false;
        }
    }
    out.resize(used);
    return true;
}

// What `sniff` looks at: the first bytes of a file, at most this many.
constexpr std::size_t sniffed_bytes = 12;

// Nothing when the cache holds anything but a regular file under that name.
fsutil::UniqueFd open_image(const fs::path& file) {
    auto fd = fsutil::open_regular(file, fsutil::Links::refuse);
    return fd ? std::move(*fd) : fsutil::UniqueFd();
}

constexpr std::string_view data_scheme = "data:";
constexpr std::string_view base64_mark = ";base64,";

std::size_t data_url_size(std::string_view type, std::size_t bytes) {
    return data_scheme.size() + type.size() + base64_mark.size() +
           encoding::canonical_base64_size(bytes);
}

// Writes "data:{type};base64,{bytes}" at `dst`, which has room for data_url_size; gives its end.
char* write_data_url(char* dst, std::string_view type, std::string_view bytes) {
    char* at = std::copy(data_scheme.begin(), data_scheme.end(), dst);
    at = std::copy(type.begin(), type.end(), at);
    at = std::copy(base64_mark.begin(), base64_mark.end(), at);
    const std::size_t body = encoding::canonical_base64_size(bytes.size());
    (void)encoding::encode_canonical_base64_into(encoding::as_bytes(bytes),
                                                 std::span(at, body));  // sized to fit
    return at + body;
}

// Fresh memory of an answer of many MiB costs a page fault every 4 KiB, and faults are slow
// on virtual machines: ask for transparent huge pages instead. Advice only: where the kernel
// has none (or they are off) the pages come as before. The memory stays the allocator's, to
// return or keep as it does with any block.
void advise_huge_pages(char* data, std::size_t size) {
    constexpr std::size_t huge_page = 2 * 1024 * 1024;
    if (size < huge_page) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::int64_t mtime_ns_of(const struct stat& st) {
    const std::int64_t ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return std::max<std::int64_t>(ns, 0);
}

using Index = detail::FolderIndex;

// Lists the folder's regular files into the index, each looked at relative to the open folder:
// no path walk per file, and a link is never followed.
void list_into(Index& index, DIR* dir) {
    index.files.clear();
    index.total = 0;
    index.next_listed_at = 0;
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        index.files.insert_or_assign(entry->d_name,
                                     Index::File{size, mtime_ns_of(st), index.next_listed_at++});
        index.total = (index.total > UINT64_MAX - size) ? UINT64_MAX : index.total + size;
    }
    index.listed = true;
}

// Brings one file's entry up to date: its size and time, or gone.
void refresh_entry(Index& index, int dirfd, const std::string& name) {
    if (const auto found = index.files.find(name); found != index.files.end()) {
        index.total -= std::min(index.total, found->second.size);
        index.files.erase(found);
    }
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        index.files.insert_or_assign(name,
                                     Index::File{size, mtime_ns_of(st), index.next_listed_at++});
        index.total = (index.total > UINT64_MAX - size) ? UINT64_MAX : index.total + size;
    }
}

std::int64_t folder_mtime_ns(int dirfd) {
    struct stat st {};
    return ::fstat(dirfd, &st) == 0 ? mtime_ns_of(st) : -1;
}

// Deletes the oldest files until the folder is within the budget; of files with equal times,
// the one listed first goes first.
void evict(const ImageStore& store, Index& index, int dirfd) {
    if (index.total <= store.budget) {
        return;
    }
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::string>> by_age;
    by_age.reserve(index.files.size());
    for (const auto& [name, file] : index.files) {
        by_age.emplace_back(file.mtime_ns, file.listed_at, name);
    }
    std::sort(by_age.begin(), by_age.end());
    for (const auto& [mtime, listed_at, name] : by_age) {
        if (index.total <= store.budget) {
            break;
        }
        const auto found = index.files.find(name);
        if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) {
            // Deleted here, or by another store first: either way no longer there.
            index.total -= std::min(index.total, found->second.size);
            index.files.erase(found);
        }
    }
}

// Recently used: a fresh modification time keeps the image from the next eviction.
void mark_used(const ImageStore& store, int fd, const fs::path& file) {
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{0, UTIME_NOW}};
    if (::futimens(fd, times.data()) != 0) {
        return;
    }
    Index& index = *store.index;
    struct stat st {};
    const std::lock_guard lock(index.mutex);
    const auto found = index.files.find(file.filename().string());
    if (found != index.files.end() && ::fstat(fd, &st) == 0) {
        found->second.mtime_ns = mtime_ns_of(st);
    }
}

void collect(const json::Value& value, std::vector<std::string>& out) {
    if (value.is_array()) {
        for (const auto& element : value.as_array()) {
            collect(element, out);
        }
        return;
    }
    if (!value.is_object()) {
        return;
    }
    for (std::string_view key : {"capsuleUrl", "iconUrl"}) {
        if (const json::Value* url = value.find(key); url && url->is_string()) {
            out.emplace_back(url->as_string());
        }
    }
    if (const json::Value* media = value.find("media"); media && media->is_array()) {
        for (const auto& element : media->as_array()) {
            const json::Value* kind = element.find("kind");
            if (kind && kind->is_string() && kind->as_string() == "trailer") {
                continue;
            }
            if (const json::Value* url = element.find("url"); url && url->is_string()) {
                out.emplace_back(url->as_string());
            }
        }
    }
    for (const auto& member : value.as_object()) {
        if (member.name() != "media") {
            collect(member.value, out);
        }
    }
}

}  // namespace

std::optional<std::string_view> sniff(std::string_view bytes) {
    static constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
    if (starts_with_at(bytes, 0, png)) {
        return "image/png";
    }
    if (starts_with_at(bytes, 0, "\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    if (starts_with_at(bytes, 0, "GIF87a") || starts_with_at(bytes, 0, "GIF89a")) {
        return "image/gif";
    }
    if (bytes.size() >= 12 && starts_with_at(bytes, 0, "RIFF") &&
        starts_with_at(bytes, 8, "WEBP")) {
        return "image/webp";
    }
    if (bytes.size() >= 12 && starts_with_at(bytes, 4, "ftyp") &&
        (starts_with_at(bytes, 8, "avif") || starts_with_at(bytes, 8, "avis"))) {
        return "image/avif";
    }
    return std::nullopt;
}

fs::path file_of(const ImageStore& store, std::string_view url) {
    return store.folder / encoding::sha256_hex(encoding::as_bytes(url));
}

bool is_cached(const ImageStore& store, std::string_view url) {
    std::error_code ec;
    return fs::symlink_status(file_of(store, url), ec).type() == fs::file_type::regular;
}

bool store(const ImageStore& store, std::string_view url, std::string_view bytes) {
    if (bytes.size() > max_image_bytes || !sniff(bytes) || store.budget < bytes.size()) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(store.folder, ec);
    if (ec) {
        return false;
    }
    const fsutil::DirStream dir = fsutil::open_dir(store.folder);
    if (!dir) {
        return false;
    }
    const int dirfd = ::dirfd(dir.get());
    const fs::path file = file_of(store, url);
    // The folder is listed only when someone else changed it since this store's last change
    // (its modification time tells); otherwise the index knows it and only the file stored
    // here is looked at. Stores of one store take turns.
    Index& index = *store.index;
    const std::lock_guard lock(index.mutex);
    const std::int64_t before = folder_mtime_ns(dirfd);
    const bool known = index.listed && before >= 0 && before == index.folder_mtime_ns;
    // A cached image may be lost in a crash of the machine, never half-written: its bytes are
    // flushed before it takes its name, but the folder is not flushed after.
    if (!fsutil::write_atomic(file, bytes, fsutil::Access::standard, fsutil::Flush::file_only)) {
        index.listed = false;  // the folder may have changed all the same
        return false;
    }
    if (known) {
        refresh_entry(index, dirfd, file.filename().string());
    } else {
        list_into(index, dir.get());
    }
    evict(store, index, dirfd);
    index.folder_mtime_ns = folder_mtime_ns(dirfd);
    return is_cached(store, url);
}

std::optional<std::string> Inliner::data_url(std::string_view url) {
    const fs::path path = file_of(store_, url);
    const fsutil::UniqueFd fd = open_image(path);
    if (!read_image_file(fd.get(), max_image_bytes, file_)) {
        return std::nullopt;
    }
    const auto type = sniff(file_);
    if (!type) {
        return std::nullopt;
    }
    mark_used(store_, fd.get(), path);
    // Built once at its final size. Returns the size it wrote, not the one it is given: g++
    // 12's library passes the grown capacity there.
    const std::size_t size = data_url_size(*type, file_.size());
    std::string out;
    out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
        (void)write_data_url(dst, *type, file_);
        return size;
    });
    return out;
}

void Inliner::apply(std::string& text) {
    if (may_name_image(text)) {
        if (auto url = data_url(text)) {
            text = std::move(*url);
        }
    }
}

bool may_name_image(std::string_view text) {
    return text.size() >= 4 && text.starts_with("http");
}

void ImageTextCount::apply(std::string& text) {
    if (may_name_image(text)) {
        ++count_;
    }
}

bool AnswerInliner::write_string(std::string& out, std::string_view text) {
    if (!may_name_image(text)) {
        return false;
    }
    ++image_texts_;
    // Decided as Inliner::data_url decides, from the file's size and first bytes; the rest is
    // read when the answer is built.
    fs::path file = file_of(store_, text);
    const fsutil::UniqueFd fd = open_image(file);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max_image_bytes) {
        return false;
    }
    std::array<char, sniffed_bytes> head{};
    const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
    const auto type = got < 0 ? std::nullopt
                              : sniff(std::string_view(head.data(), static_cast<std::size_t>(got)));
    if (!type) {
        return false;
    }
    images_.push_back(
        Image{out.size(), std::move(file), static_cast<std::uint64_t>(st.st_size), *type});
    return true;
}

std::optional<std::string> AnswerInliner::finish(std::string_view written) {
    std::size_t total = written.size();
    for (const auto& image : images_) {
        total += 2 + data_url_size(image.type, image.size);  // quoted
    }
    bool complete = true;
    std::string out;
    // Returns the size it wrote, not the one it is given (see Inliner::data_url).
    out.resize_and_overwrite(total, [&](char* dst, std::size_t) -> std::size_t {
        advise_huge_pages(dst, total);
        char* at = dst;
        std::size_t from = 0;
        for (const auto& image : images_) {
            at = std::copy(written.begin() + static_cast<std::ptrdiff_t>(from),
                           written.begin() + static_cast<std::ptrdiff_t>(image.at), at);
            from = image.at;
            const fsutil::UniqueFd fd = open_image(image.file);
            if (!read_image_file(fd.get(), max_image_bytes, file_) || file_.size() != image.size ||
                sniff(file_) != image.type) {
                complete = false;
                return 0;
            }
            mark_used(store_, fd.get(), image.file);
            *at++ = '"';
            at = write_data_url(at, image.type, file_);
            *at++ = '"';
        }
        at = std::copy(written.begin() + static_cast<std::ptrdiff_t>(from), written.end(), at);
        return static_cast<std::size_t>(at - dst);
    });
    if (!complete) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> lookup(const ImageStore& store, std::string_view url) {
    return Inliner(store).data_url(url);
}

std::vector<std::string> collect_urls(const json::Value& page) {
    std::vector<std::string> urls;
    collect(page, urls);
    std::sort(urls.begin(), urls.end());
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    return urls;
}

void inline_cached(json::Value& page, Inliner& inliner) {
    if (page.is_array()) {
        for (auto& element : page.as_array()) {
            inline_cached(element, inliner);
        }
    } else if (page.is_object()) {
        for (auto& member : page.as_object()) {
            inline_cached(member.value, inliner);
        }
    } else if (page.is_string()) {
        if (may_name_image(page.as_string())) {
            if (auto data_url = inliner.data_url(page.as_string())) {
                page = json::Value(*data_url);
            }
        }
    }
}

void inline_cached(json::Value& page, const ImageStore& store) {
    Inliner inliner(store);
    inline_cached(page, inliner);
}

void download(const ImageStore& store, const api::ApiClient& client,
              const std::vector<std::string>& urls, const std::function<bool()>& stopped) {
    for (const auto& url : urls) {
        if (stopped && stopped()) {
            return;
        }
        auto fetched = client.fetch(url, max_image_bytes);
        if (!fetched) {
            continue;
        }
        (void)images::store(store, url, fetched->body);
    }
}

}  // namespace offline::images

// The image cache: images named by pages (capsule art, icons, screenshots), downloaded in the
// background into one flat folder under a byte budget (oldest evicted first), and put back into
// pages served offline as data: URLs. Only five sniffed raster types are ever stored or inlined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace api {
class ApiClient;
}

namespace offline::images {

// One image is at most 8 MiB, downloaded or stored.
inline constexpr std::uint64_t max_image_bytes = 8ull * 1024 * 1024;

namespace detail {

// What a store knows of its folder from one store to the next, so that a store need not list
// every file again: each regular file's size and modification time, and the folder's own
// modification time after this store's last change. A folder that anyone else changed is
// listed again.
struct FolderIndex {
    struct File {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::uint64_t listed_at = 0;  // place in the listing; a file stored since comes last
    };
    std::mutex mutex;
    bool listed = false;
    std::uint64_t next_listed_at = 0;
    std::int64_t folder_mtime_ns = 0;
    std::uint64_t total = 0;
    std::unordered_map<std::string, File> files;
};

}  // namespace detail

struct ImageStore {
    std::filesystem::path folder;
    std::uint64_t budget = 0;  // bytes
    // Shared by the copies of one store.
    std::shared_ptr<detail::FolderIndex> index = std::make_shared<detail::FolderIndex>();
};

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/avif" from the first bytes.
std::optional<std::string_view> sniff(std::string_view bytes);

// The folder's file for a URL: the SHA-256 of the URL text.
std::filesystem::path file_of(const ImageStore& store, std::string_view url);

// The URL's file exists and is a regular file (a link is not).
bool is_cached(const ImageStore& store, std::string_view url);

// Stores the image and evicts the oldest files above the budget; true when this image is
// still there afterwards. Anything but a sniffed image within the limits is refused.
bool store(const ImageStore& store, std::string_view url, std::string_view bytes);

// Puts cached images into pages served offline. Also a string filter for the JSON reader, so
// a page can be read straight into its record with its images inlined. One inliner reads its
// files into one buffer, reused from image to image.
class Inliner final : public json::StringFilter {
  public:
    explicit Inliner(const ImageStore& store) : store_(store) {}

    // "data:{type};base64,{bytes}" of the cached image, marking it as recently used; nothing
    // when it is missing, unreadable, too large or not a recognised image.
    std::optional<std::string> data_url(std::string_view url);
    // A text of at least 4 bytes that begins with "http" and names a cached image becomes that
    // image's data: URL; any other text stays.
    void apply(std::string& text) override;

  private:
    const ImageStore& store_;
    std::string file_;
};

// Only such a text can name a cached image: at least 4 bytes, beginning with "http".
bool may_name_image(std::string_view text);

// As a reader's filter, counts the texts that may name an image and changes nothing.
class ImageTextCount final : public json::StringFilter {
  public:
    void apply(std::string& text) override;
    std::size_t count() const { return count_; }

  private:
    std::size_t count_ = 0;
};

// Writes an answer with its cached images inlined as the Inliner would, but writes each data:
// URL once, straight into the answer, which is sized up front and asked for in huge pages.
// As the JSON writer's filter it leaves out each text that names a cached image and notes
// where it goes; `finish` then builds the answer around them.
class AnswerInliner final : public json::WriteFilter {
  public:
    explicit AnswerInliner(const ImageStore& store) : store_(store) {}

    bool write_string(std::string& out, std::string_view text) override;
    // How many texts that may name an image were written, whether cached or not.
    std::size_t image_texts() const { return image_texts_; }
    // `written` (the text written through this filter) with each image left out put back as its
    // data: URL, marked as recently used. Nothing when an image changed since it was written
    // (replaced or evicted meanwhile).
    std::optional<std::string> finish(std::string_view written);

  private:
    struct Image {
        std::size_t at = 0;  // where it goes in the written text
        std::filesystem::path file;
        std::uint64_t size = 0;
        std::string_view type;
    };
    const ImageStore& store_;
    std::vector<Image> images_;
    std::size_t image_texts_ = 0;
    std::string file_;
};

// The data: URL of one cached image (Inliner::data_url).
std::optional<std::string> lookup(const ImageStore& store, std::string_view url);

// Every `capsuleUrl`, `iconUrl` and the `url` of each `media` element that is not a trailer,
// at any depth; sorted by bytes, each once.
std::vector<std::string> collect_urls(const json::Value& page);

// Replaces every text of at least 4 bytes that begins with "http" and names a cached image
// with that image's data: URL.
void inline_cached(json::Value& page, Inliner& inliner);
void inline_cached(json::Value& page, const ImageStore& store);

// Downloads the URLs one at a time through the API client's plain fetch and stores each;
// failures skip to the next URL. `stopped` is asked before each download.
void download(const ImageStore& store, const api::ApiClient& client,
              const std::vector<std::string>& urls, const std::function<bool()>& stopped);

}  // namespace offline::images

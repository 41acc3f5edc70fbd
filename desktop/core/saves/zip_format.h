// Private to the saves module: a small ZIP layer on zlib, writing archives whose bytes depend
// only on entry names and contents, and reading entries with their raw names, declared sizes
// and modes. libarchive's ZIP writer stamps an extended-timestamp field from the entry time
// (which it takes through the local time zone) and converts names through the process locale,
// so neither byte-exact output nor raw names on reading were in our hands with it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_buffer.h"

namespace saves::zip {

// The most entries the end record counts without ZIP64.
inline constexpr std::size_t max_entries = 0xFFFF;

// Writes one archive into memory (in blocks, handed over as one string at the end): entries stamped
// 1980-01-01 00:00:00, made by Unix, mode 0o100644, deflate level 6, UTF-8 flag only for names with
// a byte above 127.
class Writer {
  public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts an entry; its content follows through `write` until the next `start` or `finish`.
    std::expected<void, std::string> start(std::string_view name);
    std::expected<void, std::string> write(std::span<const char> bytes);
    // Ends the last entry and writes the central directory; gives the archive.
    std::expected<std::string, std::string> finish();

    // Bytes written so far.
    std::size_t size() const { return out_.size(); }

  private:
    struct Entry;
    std::expected<void, std::string> start_stream();
    std::expected<void, std::string> end_entry();
    std::expected<void, std::string> deflate_some(std::span<const char> bytes, bool last);

    detail::ChunkedBuffer out_;
    std::vector<Entry> entries_;
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

// One entry of the central directory as declared.
struct EntryInfo {
    std::string raw_name;
    std::uint32_t declared_size = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t mode = 0;  // Unix mode from the upper half of the external attributes
    std::uint32_t local_offset = 0;
};

// Reads an archive held in memory; every failure is a reason in plain words.
class Reader {
  public:
    static std::expected<Reader, std::string> open(std::string_view archive);
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;

    const std::vector<EntryInfo>& entries() const { return entries_; }

    // Checks the entry's local header and gives where its compressed data lies.
    std::expected<std::string_view, std::string> open_entry(const EntryInfo& entry) const;

    // The entry's whole content, never more than its declared size in memory; content longer
    // or shorter than declared is `wrong_size`.
    enum class ReadFault { wrong_size, damaged };
    struct ReadError {
        ReadFault fault;
        std::string reason;
    };
    std::expected<std::string, ReadError> read(const EntryInfo& entry, std::string_view compressed);

  private:
    Reader();
    bool entries_overlap() const;

    std::string_view archive_;
    std::vector<EntryInfo> entries_;
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
};

// The bytes as UTF-8, each read as a character of code page 437.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace saves::zip

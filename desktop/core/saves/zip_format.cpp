// ZIP container and deflate stream on zlib: deterministic writing, bounded reading.
#include "zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "json/utf8.h"

namespace saves::zip {
namespace {

// Each record opens with its signature, and put32 stores it low byte first, so 0x04034b50 lies in
// the archive as 50 4B 03 04, "PK" and two more bytes.
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::size_t zip64_locator_size = 20;
// The header sizes count the fixed fields only. Names, extra fields and comments follow them, so a
// reader adds their lengths to find what comes next.
constexpr std::size_t local_header_size = 30;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t end_record_size = 22;
constexpr std::uint16_t version_needed = 20;
// The high byte names Unix as the host system, which gives the upper half of an entry's external
// attributes its meaning as a file mode. The value is 0x0314: host 3, version 2.0.
constexpr std::uint16_t made_by_unix = (3 << 8) | 20;
constexpr std::uint16_t utf8_flag = 0x0800;
constexpr std::uint16_t deflated = 8;
constexpr std::uint16_t stored = 0;
// The year counts from 1980 in the top seven bits, then four bits of month and five of day, which
// gives 0x0021. Both headers get this date and a zero time, so the moment of packing never changes
// the bytes.
constexpr std::uint16_t dos_date_1980_01_01 = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t regular_file_mode = 0100644;
// Reserved ahead for one entry's content at most, whatever its header claims.
constexpr std::size_t max_reservation = 64 * 1024 * 1024;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
// Low half first, and put16 puts the low byte first, so the order doesn't depend on the machine:
// 0x06054b50 becomes 50 4B 05 06.
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
std::string le32(std::uint32_t v) {
    std::string out;
    put32(out, v);
    return out;
}
// Doesn't check the range: the caller must know that `at + 1` lies inside `in`, or `at + 3` for
// get32. The cast to an unsigned byte comes first because a plain char may be signed, and a byte
// of 0x80 or more would then spread its sign over the upper bits.
std::uint16_t get16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[at]) |
                                      (static_cast<std::uint8_t>(in[at + 1]) << 8));
}
std::uint32_t get32(std::string_view in, std::size_t at) {
    return static_cast<std::uint32_t>(get16(in, at)) |
           (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}

// Decides whether a name needs the UTF-8 flag. Plain ASCII reads the same in code page 437 and in
// UTF-8, so such names go without it.
bool has_high_byte(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 127; });
}

// Code page 437, bytes 128 to 255.
constexpr std::array<char16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// zlib sets `msg` only for some failures, so its general text for the status code stands in when
// there is none.
std::string zlib_reason(const z_stream& z, int status) {
    if (z.msg != nullptr) {
        return z.msg;
    }
    return zError(status);
}

}  // namespace

// Bytes below 128 keep their value as a code point, control codes included; the rest go through
// the table. Byte 0x81 is 129, so index 1 gives U+00FC, which takes two bytes in UTF-8.
std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        json::append_utf8(out, b < 128 ? char32_t{b} : char32_t{cp437_high[b - 128]});
    }
    return out;
}

// What the central directory needs to know about an entry once its data is written. `local_offset`
// is where its local header starts in the output, both for patching that header and for the
// directory record.
struct Writer::Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t local_offset = 0;
};

// One deflate stream, reset for each entry that has content: setting it up costs more than a
// small file. An empty entry gets the two bytes zlib would make of nothing, without it.
constexpr std::string_view empty_deflate_stream("\x03\x00", 2);

// The zeroed z_stream matters: null allocator fields make zlib use its own. `initialised` outlives
// single entries and guards deflateEnd, while `open` and `deflating` describe the current entry
// and are set anew by `start`.
struct Writer::Stream {
    z_stream z{};
    bool initialised = false;
    bool open = false;       // an entry is being written
    bool deflating = false;  // and has content in the stream
    ~Stream() {
        if (initialised) {
            deflateEnd(&z);
        }
    }
};

Writer::Writer() : stream_(std::make_unique<Stream>()) {}
// Defined here, where Stream is complete, because the unique_ptr has to be able to delete it.
Writer::~Writer() = default;

// Ends the entry before it, then writes a local header with zeros for the CRC and sizes. The entry
// is recorded only after its header was appended, so a failed append leaves no entry without one.
std::expected<void, std::string> Writer::start(std::string_view name) {
    if (auto ended = end_entry(); !ended) {
        return ended;
    }
    // The end record counts entries in 16 bits, so one more than 65,535 couldn't be written down.
    if (entries_.size() >= max_entries) {
        return std::unexpected("an archive can hold at most 65,535 files");
    }
    if (name.size() > 0xFFFF) {
        return std::unexpected("a file name is too long for an archive");
    }
    // Taken after `end_entry`, so the offset lies behind the last byte of the previous entry, and
    // before this header is appended.
    Entry entry{.name = std::string(name),
                .flags = has_high_byte(name) ? utf8_flag : std::uint16_t{0},
                .local_offset = out_.size()};
    std::string header;
    put32(header, local_signature);
    put16(header, version_needed);
    put16(header, entry.flags);
    // Also said of empty entries, which is why `end_entry` has to give them a valid deflate stream
    // rather than no bytes.
    put16(header, deflated);
    put16(header, 0);
    put16(header, dos_date_1980_01_01);
    put32(header, 0);  // CRC-32, sizes: filled in when the entry ends
    put32(header, 0);
    put32(header, 0);
    put16(header, static_cast<std::uint16_t>(name.size()));
    put16(header, 0);
    header.append(name);
    if (auto written = out_.append(header); !written) {
        return written;
    }
    entries_.push_back(std::move(entry));
    stream_->open = true;
    stream_->deflating = false;
    return {};
}

// Called by `write` at the first content of an entry. deflateReset keeps the settings and memory
// of the first set-up but forgets earlier data, so no entry depends on another. Negative window
// bits ask for raw deflate without zlib's own header and checksum, as ZIP entries need.
std::expected<void, std::string> Writer::start_stream() {
    const int status = stream_->initialised ? deflateReset(&stream_->z)
                                            : deflateInit2(&stream_->z, 6, Z_DEFLATED, -MAX_WBITS,
                                                           8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        return std::unexpected(zlib_reason(stream_->z, status));
    }
    // Set only after success, so the destructor never ends a stream that wasn't set up.
    stream_->initialised = true;
    stream_->deflating = true;
    return {};
}

// Compresses `bytes` into the output and adds what came out to the current entry's compressed
// size. At most 4 GiB less one byte fits zlib's counter, which the slices from `write` respect.
// `last` flushes what zlib still holds and closes the stream; it comes with no bytes from
// `end_entry`.
std::expected<void, std::string> Writer::deflate_some(std::span<const char> bytes, bool last) {
    z_stream& z = stream_->z;
    // zlib's input pointer may be declared non-const, but deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 65536> chunk;  // not cleared: zlib fills it before it is read
    int status = Z_OK;
    // A full chunk means zlib may have more waiting, so it is asked again. If it had exactly
    // 65,536 bytes, the next call produces nothing and returns Z_BUF_ERROR, which is harmless
    // here; that is why only Z_STREAM_ERROR counts as a failure. When finishing, the loop goes on
    // until Z_STREAM_END, even after a chunk that wasn't full.
    do {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR) {
            return std::unexpected(zlib_reason(z, status));
        }
        const std::size_t produced = chunk.size() - z.avail_out;
        if (auto written = out_.append(std::string_view(chunk.data(), produced)); !written) {
            return written;
        }
        entries_.back().compressed += produced;
    } while (z.avail_out == 0 || (last && status != Z_STREAM_END));
    return {};
}

// May be called many times for one entry: CRC, size and deflate stream all carry on from the last
// call. Empty input starts no stream, so an entry given only empty pieces is still ended as an
// empty one.
std::expected<void, std::string> Writer::write(std::span<const char> bytes) {
    if (!stream_->open) {
        return std::unexpected("no entry was started");
    }
    if (!bytes.empty() && !stream_->deflating) {
        if (auto started = start_stream(); !started) {
            return started;
        }
    }
    // zlib counts input in 32 bits; feed it in slices.
    constexpr std::size_t slice = 1 << 30;
    while (!bytes.empty()) {
        const auto part = bytes.first(std::min(bytes.size(), slice));
        Entry& entry = entries_.back();
        // Runs over the uncompressed bytes, from the entry's initial 0. That is also the CRC-32 of
        // no data, so an empty entry needs no special case.
        entry.crc =
            static_cast<std::uint32_t>(crc32(entry.crc, reinterpret_cast<const Bytef*>(part.data()),
                                             static_cast<uInt>(part.size())));
        entry.size += part.size();
        if (auto done = deflate_some(part, false); !done) {
            return done;
        }
        bytes = bytes.subspan(part.size());
    }
    return {};
}

// Finishes the deflate data and fills in the header fields `start` left at zero. Does nothing when
// no entry is open, so `start` and `finish` can both call it first.
std::expected<void, std::string> Writer::end_entry() {
    if (!stream_->open) {
        return {};
    }
    if (stream_->deflating) {
        if (auto done = deflate_some({}, true); !done) {
            return done;
        }
    } else {
        if (auto written = out_.append(empty_deflate_stream); !written) {
            return written;
        }
        entries_.back().compressed += empty_deflate_stream.size();
    }
    stream_->open = false;
    Entry& entry = entries_.back();
    constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
    // The fields are 32 bits wide, and 0xFFFFFFFF itself is ZIP64's mark for a value kept
    // elsewhere, so the limit is refused too. The check has to come before the narrowing casts
    // below.
    if (entry.size >= limit || entry.compressed >= limit || entry.local_offset >= limit) {
        return std::unexpected("the archive is too large for the ZIP format");
    }
    // Offsets within the local header: the signature takes 4 bytes and five 16-bit fields take 10,
    // so the CRC is at 14, the compressed size at 18 and the full size at 22.
    out_.overwrite(entry.local_offset + 14, le32(entry.crc));
    out_.overwrite(entry.local_offset + 18, le32(static_cast<std::uint32_t>(entry.compressed)));
    out_.overwrite(entry.local_offset + 22, le32(static_cast<std::uint32_t>(entry.size)));
    return {};
}

// Ends the last entry, then writes one directory record per entry and the end record, and hands
// over the output. With no entries the result is the 22-byte end record alone, which
// `Reader::open` accepts as an empty archive.
std::expected<std::string, std::string> Writer::finish() {
    if (auto ended = end_entry(); !ended) {
        return std::unexpected(ended.error());
    }
    const std::size_t directory_offset = out_.size();
    std::string record;
    for (const auto& entry : entries_) {
        record.clear();
        put32(record, central_signature);
        put16(record, made_by_unix);
        put16(record, version_needed);
        put16(record, entry.flags);
        put16(record, deflated);
        put16(record, 0);
        put16(record, dos_date_1980_01_01);
        put32(record, entry.crc);
        put32(record, static_cast<std::uint32_t>(entry.compressed));
        put32(record, static_cast<std::uint32_t>(entry.size));
        put16(record, static_cast<std::uint16_t>(entry.name.size()));
        put16(record, 0);  // extra field
        put16(record, 0);  // comment
        put16(record, 0);  // disk
        put16(record, 0);  // internal attributes
        // The Unix mode belongs in the upper 16 bits of the external attributes; `Reader::open`
        // shifts it back down.
        put32(record, regular_file_mode << 16);
        put32(record, static_cast<std::uint32_t>(entry.local_offset));
        record.append(entry.name);
        if (auto written = out_.append(record); !written) {
            return std::unexpected(written.error());
        }
    }
    // Measured before the end record is appended, so it covers the directory records alone.
    const std::size_t directory_size = out_.size() - directory_offset;
    if (directory_offset >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected("the archive is too large for the ZIP format");
    }
    record.clear();
    put32(record, end_signature);
    put16(record, 0);
    put16(record, 0);
    put16(record, static_cast<std::uint16_t>(entries_.size()));
    put16(record, static_cast<std::uint16_t>(entries_.size()));
    put32(record, static_cast<std::uint32_t>(directory_size));
    put32(record, static_cast<std::uint32_t>(directory_offset));
    put16(record, 0);
    if (auto written = out_.append(record); !written) {
        return std::unexpected(written.error());
    }
    entries_.clear();
    return out_.take();
}

// Finds the end record, then reads every directory record into `entries_`. Only the directory is
// checked here, along with overlaps; local headers and methods are checked by `open_entry`, and
// contents by `read`.
std::expected<Reader, std::string> Reader::open(std::string_view archive) {
    if (archive.size() < end_record_size) {
        return std::unexpected("it is not a ZIP archive");
    }
    // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
    std::size_t end = std::string_view::npos;
    const std::size_t lowest =
        archive.size() > end_record_size + 0xFFFF ? archive.size() - end_record_size - 0xFFFF : 0;
    // Searches backwards, so the match nearest the end wins. The index starts one too high because
    // the condition lowers it before the body runs: for 22 bytes it starts at 1 and the body looks
    // at 0. For 100,000 bytes it looks from 99,978 down to 34,443.
    for (std::size_t at = archive.size() - end_record_size + 1; at-- > lowest;) {
        if (get32(archive, at) == end_signature) {
            end = at;
            break;
        }
    }
    if (end == std::string_view::npos) {
        return std::unexpected("it is not a ZIP archive");
    }
    const std::uint16_t count = get16(archive, end + 10);
    const std::uint32_t directory_size = get32(archive, end + 12);
    const std::uint32_t directory_offset = get32(archive, end + 16);
    if (get16(archive, end + 4) != 0 || get16(archive, end + 6) != 0 ||
        get16(archive, end + 8) != count) {
        return std::unexpected("archives on several disks are not supported");
    }
    // 0xFFFF entries is a count of its own unless a ZIP64 locator says the real one is elsewhere;
    // our writer makes archives of up to 65,535 files and must read them back.
    const bool zip64_locator = end >= zip64_locator_size &&
                               get32(archive, end - zip64_locator_size) == zip64_locator_signature;
    if (zip64_locator || directory_offset == 0xFFFFFFFF) {
        return std::unexpected("ZIP64 archives are not supported");
    }
    // Added in 64 bits, since two 32-bit values could wrap round to a small sum. The directory
    // must end at or before the end record.
    if (std::uint64_t{directory_offset} + directory_size > end) {
        return std::unexpected("its central directory lies outside the archive");
    }
    Reader reader;
    reader.archive_ = archive;
    std::size_t at = directory_offset;
    const std::size_t directory_end = std::size_t{directory_offset} + directory_size;
    for (std::uint16_t i = 0; i < count; ++i) {
        // The fixed part must fit before any of its fields is read, and the lengths found there
        // are then checked against the directory's end before the name is taken.
        if (at + central_header_size > directory_end || get32(archive, at) != central_signature) {
            return std::unexpected("its central directory is damaged");
        }
        const std::size_t name_length = get16(archive, at + 28);
        const std::size_t extra_length = get16(archive, at + 30);
        const std::size_t comment_length = get16(archive, at + 32);
        const std::size_t next =
            at + central_header_size + name_length + extra_length + comment_length;
        if (next > directory_end) {
            return std::unexpected("its central directory is damaged");
        }
        // Sizes and CRC come from the directory, not from the local header, and `read` holds the
        // content to them. The name is kept as raw bytes, with the flags beside it that tell its
        // encoding.
        reader.entries_.push_back(EntryInfo{
            .raw_name = std::string(archive.substr(at + central_header_size, name_length)),
            .declared_size = get32(archive, at + 24),
            .compressed_size = get32(archive, at + 20),
            .crc = get32(archive, at + 16),
            .method = get16(archive, at + 10),
            .flags = get16(archive, at + 8),
            .mode = get32(archive, at + 38) >> 16,
            .local_offset = get32(archive, at + 42),
        });
        at = next;
    }
    if (reader.entries_overlap()) {
        return std::unexpected("its entries overlap");
    }
    return reader;
}

// Entries whose headers or data share bytes let a small archive unpack to many times its size;
// no writer makes them. An entry whose local header is out of reach is left to `open_entry`.
bool Reader::entries_overlap() const {
    // Each span runs from the local header to the end of the data, as start and end offset in 64
    // bits.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(entries_.size());
    for (const auto& entry : entries_) {
        const std::uint64_t at = entry.local_offset;
        if (at + local_header_size > archive_.size()) {
            continue;
        }
        // The name and extra lengths come from the local header, as in `open_entry`, because they
        // may differ from those in the directory.
        const std::uint64_t end = at + local_header_size + get16(archive_, at + 26) +
                                  get16(archive_, at + 28) + entry.compressed_size;
        spans.emplace_back(at, end);
    }
    // Once sorted by start, any overlap shows between some pair of neighbours, so one pass is
    // enough. Spans 0 to 38 and 38 to 80 only touch and pass; two directory records for the same
    // local header start alike and are refused.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) {
            return true;
        }
    }
    return false;
}

// Checks the local header and gives the entry's bytes as stored, still compressed. The result is a
// view, good only as long as the bytes it points into.
std::expected<std::string_view, std::string> Reader::open_entry(const EntryInfo& entry) const {
    const std::size_t at = entry.local_offset;
    if (std::uint64_t{at} + local_header_size > archive_.size() ||
        get32(archive_, at) != local_signature) {
        return std::unexpected("an entry's local header is damaged");
    }
    // Bit 0 marks encryption, and either header setting it is enough to refuse the entry.
    if ((entry.flags & 0x0001) != 0 || (get16(archive_, at + 6) & 0x0001) != 0) {
        return std::unexpected("encrypted entries are not supported");
    }
    // `read` takes every method but `stored` for deflate, so others must be stopped here.
    if (entry.method != stored && entry.method != deflated) {
        return std::unexpected("compression method " + std::to_string(entry.method) +
                               " is not supported");
    }
    const std::uint64_t data =
        std::uint64_t{at} + local_header_size + get16(archive_, at + 26) + get16(archive_, at + 28);
    if (data + entry.compressed_size > archive_.size()) {
        return std::unexpected("an entry's data lies outside the archive");
    }
    return archive_.substr(static_cast<std::size_t>(data), entry.compressed_size);
}

// One inflate stream for all entries, reset for each: setting it up costs more than a small
// file.
struct Reader::Inflater {
    z_stream z{};
    bool initialised = false;
    ~Inflater() {
        if (initialised) {
            inflateEnd(&z);
        }
    }
};

Reader::Reader() = default;
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

// Unpacks what `open_entry` returned and gives the content only if both its size and its CRC-32
// match the directory. `wrong_size` tells a size that differs from the declared one; `damaged`
// covers deflate errors and a wrong checksum, with the reason as text.
std::expected<std::string, Reader::ReadError> Reader::read(const EntryInfo& entry,
                                                           std::string_view compressed) {
    std::string data;
    if (entry.method == stored) {
        if (compressed.size() != entry.declared_size) {
            return std::unexpected(ReadError{ReadFault::wrong_size, {}});
        }
        data.assign(compressed);
    } else {
        // The declared size is only a claim, so at most 64 MiB is reserved on its word; larger
        // content grows the string as it arrives.
        data.reserve(std::min<std::size_t>(entry.declared_size, max_reservation));
        if (!inflater_) {
            inflater_ = std::make_unique<Inflater>();
        }
        z_stream& z = inflater_->z;
        // Raw deflate, matching the negative window bits in `start_stream`. The reset clears
        // whatever an earlier entry left, including one that failed halfway.
        int status = inflater_->initialised ? inflateReset(&z) : inflateInit2(&z, -MAX_WBITS);
        if (status != Z_OK) {
            return std::unexpected(ReadError{ReadFault::damaged, zlib_reason(z, status)});
        }
        inflater_->initialised = true;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        z.avail_in = static_cast<uInt>(compressed.size());
        std::array<char, 65536> chunk;  // not cleared: zlib fills it before it is read
        do {
            z.next_out = reinterpret_cast<Bytef*>(chunk.data());
            z.avail_out = static_cast<uInt>(chunk.size());
            status = inflate(&z, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) {
                // Every call has a whole empty chunk to write to, so Z_BUF_ERROR can only mean
                // that the input ran out before the stream's end.
                const std::string reason =
                    status == Z_BUF_ERROR ? "its data ends early" : zlib_reason(z, status);
                return std::unexpected(ReadError{ReadFault::damaged, reason});
            }
            const std::size_t produced = chunk.size() - z.avail_out;
            // Never hold more than was declared: a bomb stops here.
            if (data.size() + produced > entry.declared_size) {
                // Checked before appending: with 100 bytes declared and a first chunk of 65,536,
                // nothing is kept and inflating stops after that one chunk.
                return std::unexpected(ReadError{ReadFault::wrong_size, {}});
            }
            data.append(chunk.data(), produced);
        } while (status != Z_STREAM_END);
        // The loop only rules out too much, so a stream that ends short of the declared size is
        // caught here.
        if (data.size() != entry.declared_size) {
            return std::unexpected(ReadError{ReadFault::wrong_size, {}});
        }
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    if (crc != entry.crc) {
        return std::unexpected(ReadError{ReadFault::damaged, "its CRC-32 doesn't match"});
    }
    return data;
}

}  // namespace saves::zip

/*
 * Tests packing, unpacking and replacing save files against real files in temporary folders and
 * against ZIP bytes built by hand. Archives made by `pack` are read back with `unpack` to check
 * contents, limits and names, while `hostile_zip` turns `RawEntry` values into archives whose
 * fields can contradict their data. `unpack_message` boils such an archive down to "ok" or the
 * error text, which is compared with the sentences that `reason` and `unsafe` build. The last
 * tests list a folder first, change or block it, and then check what `replace_files` leaves on
 * disk, so the order of listing and changing matters there.
 */
#include "saves/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace saves {
namespace {

using core::testing::read_file;
using core::testing::TempDir;
using core::testing::write_file;

// Checked once with two independent ZIP readers (names, times, modes, flags, contents).
constexpr std::string_view golden_sha256 =
    "ed8b2445b46edef35b791699fe5a772b3634c9d68afe2c7636dd60404743f78a";

// Builds ZIP bytes with any field set as given, to hand the reader what no honest writer would.
struct RawEntry {
    std::string name;
    std::string data;  // content before compression
    bool deflate = true;
    // Left unset, this and the CRC are worked out from `data`, even when `compressed` supplies the
    // stored bytes. A test can therefore pair an honest description with a broken body, or the
    // reverse.
    std::optional<std::uint32_t> declared_size;  // default: data.size()
    std::optional<std::uint32_t> crc;            // default: the data's CRC-32
    std::uint32_t mode = 0100644;
    std::uint16_t flags = 0;
    // 0xFFFF means no override, so the method follows `deflate`: 8 when it is true, 0 when it is
    // false.
    std::uint16_t method_override = 0xFFFF;
    std::optional<std::string> compressed;  // raw data to store instead of compressing

    // The setters take only an rvalue and return the entry by value, so they chain on a fresh one,
    // as in `entry("f", "abcd").stored().declared(5)`. An entry kept in a variable would need
    // `std::move` first.
    RawEntry declared(std::uint32_t v) && {
        declared_size = v;
        return std::move(*this);
    }
    RawEntry with_crc(std::uint32_t v) && {
        crc = v;
        return std::move(*this);
    }
    RawEntry with_mode(std::uint32_t v) && {
        mode = v;
        return std::move(*this);
    }
    RawEntry with_flags(std::uint16_t v) && {
        flags = v;
        return std::move(*this);
    }
    RawEntry with_method(std::uint16_t v) && {
        method_override = v;
        return std::move(*this);
    }
    RawEntry stored() && {
        deflate = false;
        return std::move(*this);
    }
    RawEntry raw_body(std::string v) && {
        compressed = std::move(v);
        return std::move(*this);
    }
};

RawEntry entry(std::string name, std::string data) {
    RawEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

// Writes the low 16 bits, lowest byte first, as ZIP stores its numbers; higher bits are dropped.
// `put32` builds on this, so 0x04034b50 comes out as the bytes 50 4B 03 04, "PK\x03\x04".
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
std::string le32(std::uint32_t v) {
    std::string out;
    put32(out, v);
    return out;
}
std::uint32_t get32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast to unsigned char comes first because a plain char may be signed: a byte such as
        // 0x82 would otherwise widen with its upper bits set and spoil the higher bytes of the
        // result.
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    return v;
}

std::string raw_deflate(std::string_view data) {
    z_stream z{};
    // Negative window bits make zlib leave out its own header and checksum, since ZIP entries hold
    // a bare deflate stream.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // With room for the bound, a single `deflate` call with `Z_FINISH` can take all the input. The
    // string is cut to the bytes really produced afterwards.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Writes each entry's local header, name and body into `out` while collecting its central record
// in `directory`, then appends the directory and the end record. The declared size, CRC, flags and
// method go into both headers alike, so a false value is never a mere mismatch between the two.
// The compressed size and the offsets are always the true ones.
std::string hostile_zip(const std::vector<RawEntry>& entries) {
    std::string out;
    std::string directory;
    for (const auto& e : entries) {
        // A raw body wins over the other two choices, and `deflate` then only decides which method
        // number is declared.
        const std::string body = e.compressed ? *e.compressed
                                 : e.deflate  ? raw_deflate(e.data)
                                              : e.data;
        const std::uint16_t method =
            e.method_override != 0xFFFF ? e.method_override : (e.deflate ? 8 : 0);
        const auto crc = e.crc.value_or(static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
        const auto declared = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
        // Taken before the local header is written, as the central record has to point at that
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, declared);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += body;
        put32(directory, 0x02014b50);
        // The upper byte 3 names Unix as the system that made the entry, and 20 stands for ZIP
        // version 2.0. With Unix as the maker, the upper half of the external attributes holds the
        // file mode, hence the shift by 16 further down.
        put16(directory, (3 << 8) | 20);
        put16(directory, 20);
        put16(directory, e.flags);
        put16(directory, method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(body.size()));
        put32(directory, declared);
        put16(directory, static_cast<std::uint32_t>(e.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, e.mode << 16);
        put32(directory, offset);
        directory += e.name;
    }
    // Must be read before the directory is appended, because the end record stores where the
    // directory starts.
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// Gives "ok" when the archive unpacks, so accepted and refused cases fit one table. A refusal must
// also carry the code save-archive-invalid, whatever its message says.
std::string unpack_message(const std::vector<RawEntry>& entries) {
    const auto files = unpack(hostile_zip(entries));
    if (files) {
        return "ok";
    }
    EXPECT_EQ(files.error().code(), "save-archive-invalid");
    return files.error().message();
}

// The whole sentence a refused archive gives, with `text` in the place where `unpack` puts its own
// reason.
std::string reason(std::string_view text) {
    return "The cloud save can't be unpacked: " + std::string(text) + ".";
}

std::string unsafe(std::string_view shown) {
    return reason("it holds an entry with an unsafe name (" + std::string(shown) + ")");
}

LocalSaves listing_of(const std::filesystem::path& root) {
    auto saves = fingerprint(root, {}, {});
    EXPECT_TRUE(saves.has_value());
    return *saves;
}

TEST(SaveArchive, PackAndUnpackRoundTripWithEqualBytes) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a" / "sub");
    std::filesystem::create_directories(dir / "b" / "sub");
    std::string big;
    for (std::uint64_t i = 0; i < 300000; ++i) {
        // 7919 leaves 15 when divided by 26, so the letters step by 15 and go through the whole
        // alphabet before repeating. At 300,000 bytes the file is larger than the 65,536-byte
        // buffer in `pack`, so it takes several reads and writes to pack.
        big += static_cast<char>('a' + (i * 7919) % 26);
    }
    for (const auto* side : {"a", "b"}) {
        write_file(dir / side / "slot1.sav", "one");
        write_file(dir / side / "sub" / "big.bin", big);
        write_file(dir / side / "\xC3\xA9t\xC3\xA9.sav", "summer");
        write_file(dir / side / "empty", "");
    }
    ::chmod((dir / "b" / "slot1.sav").c_str(), 0600);
    // The two trees differ in the mode of slot1.sav, 0600 on side b, so equal archives show that a
    // file's own permissions don't reach the packed bytes.
    const auto a = pack(listing_of(dir / "a"));
    const auto b = pack(listing_of(dir / "b"));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);

    const auto files = unpack(*a);
    ASSERT_TRUE(files.has_value());
    // The order is part of the check: names come in byte order, so the one that starts with 0xC3
    // follows all the ASCII names, and the empty file is kept as an entry.
    const std::vector<UnpackedFile> expected = {{"empty", ""},
                                                {"slot1.sav", "one"},
                                                {"sub/big.bin", big},
                                                {"\xC3\xA9t\xC3\xA9.sav", "summer"}};
    EXPECT_EQ(*files, expected);
}

// The layout fixed for every entry, pinned by the archive's digest.
TEST(SaveArchive, GoldenArchive) {
    TempDir dir;
    std::filesystem::create_directories(dir / "saves");
    write_file(dir / "saves" / "slot.sav", "hello hello hello");
    write_file(dir / "\xC3\xA9.sav", "e");
    const auto archive = pack(listing_of(dir.path()));
    ASSERT_TRUE(archive.has_value());
    // The digest also covers the compressed bytes, so a different deflate output changes it just
    // as a different header field does. The field checks that follow help to tell the two apart.
    EXPECT_EQ(archive_sha256(*archive), golden_sha256);
    // Central entry of "saves/slot.sav" (the first in byte order): made by Unix, no UTF-8
    // flag, deflate, 1980-01-01 00:00, mode 0100644. The second, "é.sav", has the UTF-8 flag.
    const auto central = archive->find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    const auto at16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>((*archive)[at]) |
                                     (static_cast<unsigned char>((*archive)[at + 1]) << 8));
    };
    // Offsets count from the start of the central record: 4 is the maker, 8 the flags, 10 the
    // method, 12 and 14 the time and date, and 40 the upper half of the external attributes. A
    // date of 0x21 is month 1 (1 << 5) plus day 1, with year 0 meaning 1980.
    EXPECT_EQ(at16(central + 4), 0x0314u);
    EXPECT_EQ(at16(central + 8), 0u);
    EXPECT_EQ(at16(central + 10), 8u);
    EXPECT_EQ(at16(central + 12), 0u);
    EXPECT_EQ(at16(central + 14), 0x21u);
    EXPECT_EQ(at16(central + 40), 0100644u);
    // Starting past the first signature keeps the search from finding the same record again.
    const auto second = archive->find("PK\x01\x02", central + 4);
    EXPECT_EQ(at16(second + 8), 0x0800u);
}

TEST(SaveArchive, EmptyListingPacksToAnArchiveWithoutEntries) {
    TempDir dir;
    // Listing a folder that doesn't exist gives an empty listing, not an error. The 22 bytes are
    // the ZIP end record alone.
    const auto archive = pack(listing_of(dir / "missing"));
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->size(), 22u);
    const auto files = unpack(*archive);
    ASSERT_TRUE(files.has_value());
    EXPECT_TRUE(files->empty());
}

TEST(SaveArchive, PackAcceptsAnArchiveOfExactlyTheLimitAndStopsPastIt) {
    TempDir dir;
    // Bytes that do not compress, so the archive outgrows a limit while a file streams in.
    std::string noise(1 << 20, '\0');
    std::uint32_t state = 12345;
    for (auto& c : noise) {
        state = state * 1103515245 + 12345;
        // The top byte is used because the low bits of such a generator repeat after short cycles,
        // which deflate could compress.
        c = static_cast<char>(state >> 24);
    }
    write_file(dir / "noise.bin", noise);
    const auto listing = listing_of(dir.path());
    const auto whole = pack(listing);
    ASSERT_TRUE(whole.has_value());
    // `pack_within` refuses only sizes above the limit, so a limit equal to the archive's size
    // must pass. One byte less must fail, and 100,000 is passed long before the 1 MiB of noise has
    // been read. The message names 256 MiB in both cases, as it doesn't depend on the limit given.
    EXPECT_TRUE(pack_within(listing, whole->size()).has_value());
    for (const std::uint64_t limit : {whole->size() - 1, std::uint64_t{100'000}}) {
        const auto archive = pack_within(listing, limit);
        ASSERT_FALSE(archive.has_value());
        EXPECT_EQ(
            archive.error(),
            (core::CoreError{"save-too-large",
                             "The save files are bigger than the 256 MiB a cloud save can hold."}));
    }
}

// Files that compress to far less than the archive limit but hold more than unpack takes: such a
// revision or backup could never be read back, so pack refuses it. (A sparse file: nothing is
// written to disk.)
TEST(SaveArchive, PackRefusesFilesThatWouldUnpackToMoreThanUnpackTakes) {
    TempDir dir;
    write_file(dir / "a.sav", "small");
    {
        const int fd = ::open((dir / "zeros.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_unpacked_bytes)), 0);
        ::close(fd);
    }
    // As the listing gives them, without hashing two gigabytes of zeros.
    const LocalSaves listing{
        dir.path(), {{"a.sav", 5, 0}, {"zeros.img", max_unpacked_bytes, 0}}, std::string(64, '0')};
    // The sizes add up to `max_unpacked_bytes` + 5. On its own zeros.img would just equal the
    // limit and get past the check, so the five bytes of a.sav tip it over. The sum uses the
    // listed sizes, so `pack` refuses before it opens a file.
    const auto archive = pack(listing);
    // The streamed text is evaluated only when the assertion fails, which is when `archive` holds
    // a value, so reading its size there is valid.
    ASSERT_FALSE(archive.has_value()) << "packed to " << archive->size() << " bytes, which "
                                      << (unpack(*archive) ? "unpack takes" : "unpack refuses");
    EXPECT_EQ(
        archive.error(),
        (core::CoreError{"save-too-large",
                         "The save files are bigger than the 256 MiB a cloud save can hold."}));
}

TEST(SaveArchive, UnpackRefusesHostileEntries) {
    // These lie on both sides of the name limit: 1,024 bytes are accepted and 1,025 refused.
    const std::string name1024(1024, 'n');
    const std::string name1025(1025, 'n');
    struct Case {
        std::string label;
        std::vector<RawEntry> entries;
        std::string expected;
    };
    // The size cases depend on the order of steps in `unpack`. 0x80000001 declared bytes exceed
    // the total and stop before the entry is read, while 0x80000000 is allowed and fails only once
    // the data proves to be empty. The entry "saves/" declares 0xFFFFFFFF, yet passes, since
    // folder entries are skipped before their size is added. A name with a zero byte needs an
    // explicit length, or the string would end at "a".
    const std::vector<Case> cases = {
        {"dot-dot", {entry("a/../b", "x")}, unsafe("a/../b")},
        {"absolute", {entry("/abs", "x")}, unsafe("/abs")},
        {"empty part", {entry("a//b", "x")}, unsafe("a//b")},
        {"dot", {entry("./a", "x")}, unsafe("./a")},
        {"drive", {entry("C:x", "x")}, unsafe("C:x")},
        {"backslash", {entry("a\\b", "x")}, unsafe("a\\b")},
        {"nul", {entry(std::string("a\0b", 3), "x")}, unsafe("a?b")},
        {"line break", {entry("a\n/../b", "x")}, unsafe("a?/../b")},
        {"empty name", {entry("", "x")}, reason("it holds an entry with an empty name")},
        {"symlink",
         {entry("harmless", "/etc/passwd").with_mode(0120777)},
         reason("it holds a link where a file belongs (harmless)")},
        {"1025 bytes", {entry(name1025, "x")}, unsafe(std::string(64, 'n') + "\u2026")},
        {"file as folder",
         {entry("a", "x"), entry("a/b", "y")},
         reason("it holds more than one entry at a")},
        {"one name twice",
         {entry("a", "x"), entry("a", "y")},
         reason("it holds more than one entry at a")},
        // Cut short on a character boundary: the 64th byte starts a two-byte character.
        {"long name",
         {entry(std::string(63, 'n') + "\xC3\xA9/../" + std::string(2000, 'x'), "x")},
         unsafe(std::string(63, 'n') + "\u2026")},
        {"long name, wrong size",
         {entry(std::string(100, 'f'), "abcd").declared(3)},
         reason("entry " + std::string(64, 'f') + "\u2026 has the wrong size")},
        {"longer than declared",
         {entry("f", "abcd").declared(3)},
         reason("entry f has the wrong size")},
        {"shorter than declared",
         {entry("f", "abcd").declared(5)},
         reason("entry f has the wrong size")},
        {"stored, wrong size",
         {entry("f", "abcd").stored().declared(5)},
         reason("entry f has the wrong size")},
        {"bad crc", {entry("f", "abcd").with_crc(1)}, reason("entry f: its CRC-32 doesn't match")},
        {"deflate bomb",
         {entry("bomb", {})
              .raw_body(raw_deflate(std::string(50'000'000, '\0')))
              .declared(10)
              .with_crc(0)},
         reason("entry bomb has the wrong size")},
        {"2 GiB + 1 declared",
         {entry("a", "").declared(0x80000001u)},
         reason("it unpacks to too much")},
        {"encrypted",
         {entry("f", "x").with_flags(1)},
         reason("encrypted entries are not supported")},
        {"method",
         {entry("f", "x").with_method(12)},
         reason("compression method 12 is not supported")},
        {"truncated deflate",
         {entry("f", "abcdef").raw_body(raw_deflate("abcdef").substr(0, 2))},
         reason("entry f: its data ends early")},
        {"1024 bytes", {entry(name1024, "x")}, "ok"},
        {"folders skipped",
         {entry("saves/", "").declared(0xFFFFFFFFu), entry("saves\\", ""), entry("saves/a", "x")},
         "ok"},
        {"exactly 2 GiB declared",
         {entry("a", "").declared(0x80000000u)},
         reason("entry a has the wrong size")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(unpack_message(c.entries), c.expected);
    }
}

// The same bytes read as two entries: 36 KB that would unpack to gigabytes.
TEST(SaveArchive, UnpackRefusesEntriesThatShareBytes) {
    const std::string data(1'000'000, 'z');
    const std::string single = hostile_zip({entry("a", data)});
    const auto end = single.size() - 22;
    const auto directory_offset = get32(single, end + 16);
    // What lies between the directory's start and the 22-byte end record is the one central
    // record: 46 fixed bytes and the name "a".
    const std::string record = single.substr(directory_offset, end - directory_offset);
    for (const std::uint32_t shift : {0u, 1u, 40u}) {
        SCOPED_TRACE(shift);
        // A second central record named "b" whose local header lies at or inside the first's.
        std::string second = record;
        second.replace(46, 1, "b");
        // Bytes 42 to 45 hold the offset of the local header, 0 for the first entry. That header
        // with its name takes 31 bytes, so a shift of 0 shares it whole, 1 points inside it and 40
        // points into the compressed data.
        const auto offset = get32(second, 42) + shift;
        second.replace(42, 4, le32(offset));
        // The old end record is dropped and a new one written after both records, with a count of
        // 2 and twice the directory size. The directory still starts at the same place, because
        // nothing before it has moved.
        std::string archive = single.substr(0, end) + second;
        put32(archive, 0x06054b50);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 2);
        put16(archive, 2);
        put32(archive, static_cast<std::uint32_t>(record.size() * 2));
        put32(archive, directory_offset);
        put16(archive, 0);
        const auto files = unpack(archive);
        ASSERT_FALSE(files.has_value());
        EXPECT_EQ(files.error().message(), reason("its entries overlap"));
    }
}

// Whatever count the writer takes, the reader takes back; one more file is refused before a
// byte is read.
TEST(SaveArchive, ArchivesOfUpTo65535FilesReadBack) {
    TempDir dir;
    std::vector<SaveFile> all;
    for (std::uint32_t i = 0; i < 65'536; ++i) {
        // Padding to five digits, as in "00007", makes byte order the same as number order, so the
        // last file unpacked can be compared with `all[count - 1]`.
        const auto name = fmt::format("{:05}", i);
        ::close(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        all.push_back(SaveFile{name, 0, 0});
    }
    // 65,535 is the largest number the 16-bit count in the end record can hold. ZIP64 also uses
    // that value to say the count is stored elsewhere, so it is tried beside 65,534 to show that
    // it is read as a plain count.
    for (const std::size_t count : {65'534u, 65'535u}) {
        SCOPED_TRACE(count);
        const LocalSaves saves{dir.path(), {all.begin(), all.begin() + count}, ""};
        const auto archive = pack(saves);
        ASSERT_TRUE(archive.has_value()) << archive.error().message();
        const auto files = unpack(*archive);
        ASSERT_TRUE(files.has_value()) << files.error().message();
        ASSERT_EQ(files->size(), count);
        EXPECT_EQ(files->back().name, all[count - 1].path);
    }
    // All 65,536 files exist and are empty, so neither a missing file nor the total size can be
    // the cause of this refusal, only the count.
    const auto refused = pack(LocalSaves{dir.path(), all, ""});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (core::CoreError{"save-too-large",
                               "The save has more than the 65,535 files a cloud save can hold."}));
}

TEST(SaveArchive, UnpackReadsCp437NamesAndRefusesMalformedBytes) {
    // 0x82 is 'é' in code page 437; the name is not UTF-8.
    const auto files = unpack(hostile_zip({entry("caf\x82.sav", "x")}));
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->at(0).name, "caf\xC3\xA9.sav");

    for (const std::string& bytes :
         {std::string(), std::string("PK\x05\x06", 4), std::string(100, 'x')}) {
        const auto result = unpack(bytes);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), "save-archive-invalid");
    }
    // Removing 20 bytes near the front moves the directory as well, so the offset in the end
    // record now points 20 bytes too far.
    std::string cut = hostile_zip({entry("f", "abc")});
    cut.erase(10, 20);  // the local header no longer lines up
    EXPECT_FALSE(unpack(cut).has_value());
}

// Only what the backup taken for a replace holds goes: the listed files, and a file the patterns
// leave out only once `to_back_up` added it. Files nobody backed up stay, however they came.
TEST(SaveArchive, ReplaceFilesSwapsBackedUpFilesAndLeavesOthers) {
    TempDir dir;
    const auto root = dir / "root";
    std::filesystem::create_directories(root / "old");
    write_file(root / "keep.txt", "not a save");
    write_file(root / "gone.sav", "old");
    write_file(root / "old" / "x.sav", "old");
    write_file(root / "slot.sav", "old slot");
    write_file(root / "other.txt", "not a save either");
    const std::vector<std::string> include = {"**/*.sav"};
    const auto current = fingerprint(root, include, {});
    ASSERT_TRUE(current.has_value());
    const std::vector<UnpackedFile> files = {
        {"slot.sav", "new"}, {"new/deep/n.sav", "n"}, {"keep.txt", "overwritten"}};

    // keep.txt is on disk but not in `current`, as the pattern takes only .sav files. The refusal
    // has to come before anything is changed, which is why slot.sav, first in `files`, is checked
    // for its old content too.
    const auto refused = replace_files(*current, files);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "The save files couldn't be written, so the local save was kept: " +
                  (root / "keep.txt").string() + " appeared after the local saves were backed up.");
    EXPECT_EQ(read_file(root / "keep.txt"), "not a save");
    EXPECT_EQ(read_file(root / "slot.sav"), "old slot");

    // The covering list gains keep.txt because the new files would overwrite it. It doesn't gain
    // other.txt, which no new file touches, nor new/deep/n.sav, which isn't on disk yet.
    const auto covering = to_back_up(*current, files);
    ASSERT_TRUE(covering.has_value()) << covering.error().message();
    std::vector<std::string> names;
    for (const auto& file : covering->files) {
        names.push_back(file.path);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"gone.sav", "keep.txt", "old/x.sav", "slot.sav"}));
    // With keep.txt now covered, the same files go through. Listed files that the archive lacks
    // are removed, but the folder old stays although it is left empty.
    ASSERT_TRUE(replace_files(*covering, files).has_value());
    EXPECT_EQ(read_file(root / "slot.sav"), "new");
    EXPECT_EQ(read_file(root / "new" / "deep" / "n.sav"), "n");
    EXPECT_EQ(read_file(root / "keep.txt"), "overwritten");
    EXPECT_EQ(read_file(root / "other.txt"), "not a save either");
    EXPECT_FALSE(std::filesystem::exists(root / "gone.sav"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "old"));
    EXPECT_FALSE(std::filesystem::exists(root / "old" / "x.sav"));

    // An empty archive into a missing root: the root is made, folders above it too, nothing else.
    const auto missing = fingerprint(dir / "fresh" / "saves", {}, {});
    ASSERT_TRUE(replace_files(*missing, {}).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "fresh" / "saves"));

    // A root missing when listed that is there by the replace came since: nothing goes into it.
    const auto later = fingerprint(dir / "later", {}, {});
    // The folder has to be made after `later` was taken, or the listing would see it. It holds a
    // slot.sav that `files` would overwrite, so the unchanged content at the end shows that
    // nothing was written.
    std::filesystem::create_directories(dir / "later");
    write_file(dir / "later" / "slot.sav", "made meanwhile");
    const auto backed = to_back_up(*later, files);
    ASSERT_FALSE(backed.has_value());
    EXPECT_EQ(backed.error().code(), "save-root-missing");
    const auto replaced = replace_files(*later, files);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().code(), "save-root-missing");
    EXPECT_EQ(read_file(dir / "later" / "slot.sav"), "made meanwhile");
}

// Links inside the root are never written through; the root itself is followed as its parents are.
TEST(SaveArchive, ReplaceFilesNeverWritesThroughLinks) {
    TempDir dir;
    const auto root = dir / "root";
    const auto elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(root / "folder-target");
    std::filesystem::create_directories(elsewhere);
    write_file(root / "file-on-way", "x");
    std::filesystem::create_directory_symlink(elsewhere, root / "linked");
    // The link's target doesn't exist, so writing through it would create a file in `elsewhere`.
    std::filesystem::create_symlink(elsewhere / "t", root / "link-target");
    std::filesystem::create_directory_symlink(elsewhere, dir / "root-link");
    // "file-on-way" is no save file, so it stays in place.
    const std::vector<std::string> include = {"*.sav"};
    const auto current = fingerprint(root, include, {});
    struct Case {
        std::string name;
        std::string message;
    };
    // `path` is what stands in the way, not the file asked for: for "linked/a" the message names
    // `linked`. `what` brings its own leading space.
    const auto kept = [](const std::filesystem::path& path, std::string_view what) {
        return "The save files couldn't be written, so the local save was kept: " + path.string() +
               std::string(what) + ".";
    };
    const Case cases[] = {
        {"folder-target", kept(root / "folder-target", " isn't a file")},
        {"link-target", kept(root / "link-target", " isn't a file")},
        {"file-on-way/a", kept(root / "file-on-way", " isn't a folder")},
        {"linked/a", kept(root / "linked", " isn't a folder")},
    };
    // One listing serves all the cases, which works because each refusal must leave the root as it
    // was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replaced = replace_files(*current, {{c.name, "data"}});
        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error().code(), "io");
        EXPECT_EQ(replaced.error().message(), c.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

    // A root that is itself a link to a folder is that folder, the link left as it is; one that
    // points at nothing makes nothing where it points.
    const auto through_root = fingerprint(dir / "root-link", {}, {});
    // `elsewhere` is still empty here, so the listing taken through the link holds no files and
    // "a" is new.
    ASSERT_TRUE(replace_files(*through_root, {{"a", "data"}}).has_value());
    EXPECT_EQ(read_file(elsewhere / "a"), "data");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "root-link"), elsewhere);
    std::filesystem::create_directory_symlink(dir / "gone" / "saves", dir / "dangling");
    const auto dangling = fingerprint(dir / "dangling", {}, {});
    EXPECT_FALSE(replace_files(*dangling, {{"a", "data"}}).has_value());
    // Neither the target nor the folder above it may appear, although a root that is plainly
    // missing is created along with its parents.
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "dangling"), dir / "gone" / "saves");
}

}  // namespace
}  // namespace saves

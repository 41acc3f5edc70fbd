/*
 * Provides the identifiers of this computer and installation: UUIDs, a stored device id, a display
 * name and the system's machine id. Every UUID generated here passes through uuid_from_bytes,
 * which sets the version and variant bits. device_id reads the stored id first and writes a new
 * one only when the file can't be read or holds no valid UUID, so the id lasts as long as the
 * file. The display name and the machine id each have one function that knows the system source
 * and one that takes its input as an argument, which lets tests supply it.
 */
#include "device/device.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include "contracts/encoding.h"
#include "files/data_dirs.h"
#include "files/fsutil.h"
#include "files/utf8.h"
#include "json/utf8.h"

namespace offline {
namespace {

// The device id and the machine id are one line each; a larger file is not one of them.
constexpr std::uint64_t max_identity_file_bytes = 4096;

bool is_ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Wider than is_ascii_blank: it also takes 0x0B, 0x85, the no-break space 0xA0 and wide spaces
// such as 0x3000, since device names are trimmed by code point and not by byte.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string uuid_from_bytes(std::span<const unsigned char, 16> in) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(in.begin(), in.end(), bytes.begin());
    // Byte 6 keeps its low half and gets version 4 on top (0xff becomes 0x4f); byte 8 gets the top
    // bits 10 (0xff becomes 0xbf), so the fourth group starts with 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = encoding::hex_lower(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<std::string> try_random_uuid() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::nullopt;
    }
    return uuid_from_bytes(bytes);
}

std::string random_uuid() {
    if (auto uuid = try_random_uuid()) {
        return *uuid;
    }
    // Unique within this process and unlikely to repeat elsewhere; never reached in practice.
    static std::atomic<std::uint64_t> counter{0};
    const auto now =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // The process id starts at bit 40, which leaves the low bits to the counter.
    const std::uint64_t mix = counter.fetch_add(1) ^ (static_cast<std::uint64_t>(::getpid()) << 40);
    std::array<unsigned char, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(now >> (8 * i));
        bytes[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(mix >> (8 * i));
    }
    return uuid_from_bytes(bytes);
}

std::expected<std::string, std::error_code> device_id(const std::filesystem::path& data_dir) {
    const auto path = data_dir / device_id_file_name;
    if (auto stored = fsutil::read_bytes(path, max_identity_file_bytes)) {
        const auto id = trim_ascii(*stored);
        // Text that is no valid UUID is treated like an unreadable file: control falls through and
        // the file is replaced.
        if (encoding::is_valid_uuid(id)) {
            return std::string(id);
        }
    }
    std::string id = random_uuid();
    // The folder has to exist before the write. When either step fails the new id is dropped, so a
    // caller never gets an id that was not stored.
    if (auto made = data_dirs::create_private_dir(data_dir); !made) {
        return std::unexpected(made.error());
    }
    if (auto written = fsutil::write_atomic(path, id, fsutil::Access::owner_only); !written) {
        return std::unexpected(written.error());
    }
    return id;
}

std::string device_name_from(std::string_view host_bytes) {
    const std::string text = core::utf8_lossy(host_bytes);
    std::u32string chars;
    std::size_t at = 0;
    while (at < text.size()) {
        auto c = json::decode_utf8(text, at);
        if (!c) {
            break;  // lossy text is valid UTF-8
        }
        chars.push_back(*c);
    }
    std::size_t first = 0;
    std::size_t last = chars.size();
    // Trimming runs before control characters are dropped: a tab at either end counts as space
    // here, while the one inside "game\tbox" is removed below.
    while (first < last && is_unicode_space(chars[first])) {
        ++first;
    }
    while (last > first && is_unicode_space(chars[last - 1])) {
        --last;
    }
    std::string name;
    std::size_t kept = 0;
    // The limit counts the code points kept, not bytes or skipped controls, so the cut can't split
    // a UTF-8 sequence.
    for (std::size_t i = first; i < last && kept < 100; ++i) {
        if (is_control(chars[i])) {
            continue;
        }
        json::append_utf8(name, chars[i]);
        ++kept;
    }
    return name.empty() ? std::string("This computer") : name;
}

std::string device_name() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) {
        return device_name_from({});
    }
    std::size_t size = 0;
    // gethostname need not end a truncated name with a null, so the scan also stops at the end of
    // the buffer.
    while (size < buffer.size() && buffer[size] != '\0') {
        ++size;
    }
    return device_name_from(std::string_view(buffer.data(), size));
}

std::string machine_id_from(std::span<const std::filesystem::path> sources) {
    for (const auto& source : sources) {
        // The first source that reads wins, even if trimming leaves it empty; the next is tried
        // only after a failed read.
        if (auto bytes = fsutil::read_bytes(source, max_identity_file_bytes)) {
            return std::string(trim_ascii(*bytes));
        }
    }
    return {};
}

std::string machine_id() {
    const std::array<std::filesystem::path, 2> sources = {"/etc/machine-id",
                                                          "/var/lib/dbus/machine-id"};
    return machine_id_from(sources);
}

}  // namespace offline

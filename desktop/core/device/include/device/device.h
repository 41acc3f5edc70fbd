// Device identity: random UUIDs, the persistent per-installation `device-id`, the device name
// sent with cloud saves and the operating system's machine id that binds the encrypted session
// file to this computer.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace offline {

// A version 4 UUID text from the operating system's random source; nothing when that fails.
std::optional<std::string> try_random_uuid();
// The same; the system takes a random UUID for granted, so a failing random source (which
// does not happen on a working Linux) falls back to a time-and-counter based id.
std::string random_uuid();
// Renders 16 bytes as a version 4 UUID (version and variant bits set).
std::string uuid_from_bytes(std::span<const unsigned char, 16> bytes);

inline constexpr std::string_view device_id_file_name = "device-id";

// The stored id, or a new one written owner-only into the (private) data folder.
std::expected<std::string, std::error_code> device_id(const std::filesystem::path& data_dir);

// The host name cleaned for display, at most 100 characters; "This computer" when empty.
std::string device_name();
std::string device_name_from(std::string_view host_bytes);

// /etc/machine-id, else /var/lib/dbus/machine-id, trimmed; empty when neither reads.
std::string machine_id();
std::string machine_id_from(std::span<const std::filesystem::path> sources);

}  // namespace offline

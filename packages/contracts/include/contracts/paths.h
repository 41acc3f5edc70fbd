// paths: whether a relative path named by a signed document is safe to create under an
// install folder on Linux, Windows and macOS, and if not, the first rule it breaks.
#pragma once

#include <optional>
#include <string_view>

namespace paths {

inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_segment_bytes = 255;

// Nothing when the path is acceptable, otherwise the code of the first failing rule:
// "path-empty", "path-too-long", "path-absolute", "path-backslash", "path-control-char",
// "path-drive-letter", "path-invalid-char", "path-not-nfc", then per segment
// "path-dot-segment", "path-dotdot", "path-empty-segment", "path-segment-too-long",
// "path-trailing-dot-space", "path-reserved-name".
std::optional<std::string_view> validate_relative_path(std::string_view path);

// True when the text is valid UTF-8 equal to its own Normalization Form C.
bool is_nfc(std::string_view text);

// True when the segment names a Windows device (CON, COM1, LPT¹, ...), judged on the part
// before its first ".", without trailing spaces, with ASCII letters upper-cased.
bool is_reserved_name(std::string_view segment);

}  // namespace paths

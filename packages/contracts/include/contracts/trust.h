// trust: the built-in table of trusted signing keys. The keys are fixed when the launcher is
// built; no file, setting or environment variable changes them at run time.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "contracts/envelope.h"

namespace trust {

inline constexpr std::string_view build_manifest_kid = "build-2026-1";
inline constexpr std::string_view launcher_update_kid = "update-2026-1";

struct TrustedKeyEntry {
    std::string_view kid;
    std::string_view public_key;  // 44 characters of canonical padded base64
    std::vector<contracts::EnvelopePurpose> purposes;
};

// The built-in rows: "build-2026-1" for build manifests, "update-2026-1" for launcher updates.
std::span<const TrustedKeyEntry> builtin_table();

// The keys of the rows that may sign the purpose; a row whose key does not parse is skipped,
// a later row with the same identifier replaces an earlier one.
contracts::TrustedKeys keys_for_purpose(std::span<const TrustedKeyEntry> table,
                                        contracts::EnvelopePurpose purpose);

contracts::TrustedKeys builtin_trusted_keys(contracts::EnvelopePurpose purpose);

}  // namespace trust

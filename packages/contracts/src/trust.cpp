// trust: the built-in key table, whose public keys come from the build configuration.
#include "contracts/trust.h"

#include <algorithm>

#include "tovrin/build_config.h"

namespace trust {

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid.
std::span<const TrustedKeyEntry> builtin_table() {
    static const std::vector<TrustedKeyEntry> table{
        {build_manifest_kid,
         tovrin::build_config::build_manifest_key,
         {contracts::EnvelopePurpose::BuildManifest}},
        {launcher_update_kid,
         tovrin::build_config::launcher_update_key,
         {contracts::EnvelopePurpose::LauncherUpdate}},
    };
    return table;
}

contracts::TrustedKeys keys_for_purpose(std::span<const TrustedKeyEntry> table,
                                        contracts::EnvelopePurpose purpose) {
    contracts::TrustedKeys keys;
    for (const TrustedKeyEntry& row : table) {
        // A row that does not list the purpose is left out: from the built-in table, BuildManifest
        // can yield only build_manifest_kid.
        if (std::find(row.purposes.begin(), row.purposes.end(), purpose) == row.purposes.end()) {
            continue;
        }
        // Key text that does not parse drops its row without an error, so the result can be empty.
        // Of two rows with one kid, the later wins.
        if (auto key = contracts::parse_public_key(row.public_key)) {
            keys.insert_or_assign(std::string(row.kid), *key);
        }
    }
    return keys;
}

contracts::TrustedKeys builtin_trusted_keys(contracts::EnvelopePurpose purpose) {
    return keys_for_purpose(builtin_table(), purpose);
}

}  // namespace trust

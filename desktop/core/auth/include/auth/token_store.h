// The token store: where the signed-in session text lives between runs. The desktop keychain
// (Secret Service) is preferred; otherwise an encrypted file in the data folder whose key is
// bound to this computer's machine id. Every operation blocks; errors are the user's texts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {
// Which store holds the session, as the page is told; its values are in ipc/results.h, which
// the store's users need not compile.
enum class TokenStoreKind;
}  // namespace ipc

namespace auth::store {

using ipc::TokenStoreKind;

class TokenStore {
  public:
    virtual ~TokenStore() = default;
    virtual TokenStoreKind kind() const = 0;
    // The stored text; nothing when nothing usable is stored.
    virtual std::expected<std::optional<std::string>, std::string> load() = 0;
    virtual std::expected<void, std::string> save(std::string_view text) = 0;
    // Nothing stored is not an error.
    virtual std::expected<void, std::string> remove() = 0;
};

// One keychain entry's text secret, telling a missing entry apart from other failures.
class KeychainEntry {
  public:
    virtual ~KeychainEntry() = default;
    virtual std::expected<std::optional<std::string>, std::string> read() = 0;
    virtual std::expected<void, std::string> write(std::string_view text) = 0;
    // true when an entry was removed, false when there was none.
    virtual std::expected<bool, std::string> erase() = 0;
};

class KeychainStore final : public TokenStore {
  public:
    explicit KeychainStore(std::shared_ptr<KeychainEntry> entry) : entry_(std::move(entry)) {}
    TokenStoreKind kind() const override;
    std::expected<std::optional<std::string>, std::string> load() override;
    std::expected<void, std::string> save(std::string_view text) override;
    std::expected<void, std::string> remove() override;

  private:
    std::shared_ptr<KeychainEntry> entry_;
};

// HKDF info and associated data of the session file format, version 1 (26 characters).
inline constexpr std::string_view key_label = "tovrin-launcher-session/v1";
inline constexpr std::string_view key_file_name = "session.key";
inline constexpr std::string_view session_file_name = "session.enc";

using AeadKey = std::array<std::uint8_t, 32>;

class EncryptedFileStore final : public TokenStore {
  public:
    EncryptedFileStore(std::filesystem::path folder, std::string machine_id)
        : folder_(std::move(folder)), machine_id_(std::move(machine_id)) {}
    // Reads this computer's machine id.
    static std::shared_ptr<EncryptedFileStore> for_folder(std::filesystem::path folder);

    TokenStoreKind kind() const override;
    std::expected<std::optional<std::string>, std::string> load() override;
    std::expected<void, std::string> save(std::string_view text) override;
    std::expected<void, std::string> remove() override;

    // The AEAD key from `session.key` and the machine id; with `create`, a missing or malformed
    // key file is replaced by a new random key first.
    std::expected<std::optional<AeadKey>, std::string> derive_key(bool create) const;

    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
    std::string machine_id_;
};

// Whether the store is the encrypted file store, whose own removal deletes its files.
bool is_encrypted_file(const TokenStore& store);

// Removes `session.enc`, then `session.key`; missing files are fine.
std::expected<void, std::string> remove_session_files(const std::filesystem::path& folder);

// Writes `bytes` to "{stem}.tmp" beside the target (created new, 0600), flushes it and renames
// it over the target.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes);

// Opens the Secret Service entry (service "com.tovrin.launcher", user "tovrin-id"), every call
// bounded by `limit`: a keychain that would prompt or hang fails instead.
std::shared_ptr<KeychainEntry> secret_service_entry(std::chrono::milliseconds limit);

using EntryOpener = std::function<std::shared_ptr<KeychainEntry>()>;
std::shared_ptr<KeychainEntry> default_entry();

// A keychain store when the entry can be read (a value or no entry); else "keychain: ...".
std::expected<std::shared_ptr<KeychainStore>, std::string> probe_keychain(
    const EntryOpener& open = default_entry);
// Moves a session from the file store into an empty keychain entry, then removes the files.
void migrate_to_keychain(TokenStore& files, TokenStore& keychain);
// The keychain when it works (after migration), else the file store. Never fails.
std::shared_ptr<TokenStore> pick_store(std::shared_ptr<EncryptedFileStore> files,
                                       const EntryOpener& open = default_entry);

}  // namespace auth::store

// The keychain store over one entry, and the start-up choice between keychain and file.
#include "auth/token_store.h"

#include "ipc/results.h"

namespace auth::store {

TokenStoreKind KeychainStore::kind() const {
    return TokenStoreKind::keychain;
}

bool is_encrypted_file(const TokenStore& store) {
    return store.kind() == TokenStoreKind::encrypted_file;
}

std::expected<std::optional<std::string>, std::string> KeychainStore::load() {
    return entry_->read();
}

std::expected<void, std::string> KeychainStore::save(std::string_view text) {
    return entry_->write(text);
}

std::expected<void, std::string> KeychainStore::remove() {
    // erase reports whether a secret was there; that flag is dropped, so removing an absent entry
    // succeeds just as removing a present one does.
    auto erased = entry_->erase();
    if (!erased) {
        return std::unexpected(std::move(erased.error()));
    }
    return {};
}

std::expected<std::shared_ptr<KeychainStore>, std::string> probe_keychain(const EntryOpener& open) {
    auto entry = open();
    if (!entry) {
        return std::unexpected("keychain: no Secret Service");
    }
    auto probe = entry->read();
    // A keychain that holds no secret still passes, because an empty optional is a value; a failed
    // read rejects the keychain.
    if (!probe) {
        return std::unexpected(std::move(probe.error()));
    }
    return std::make_shared<KeychainStore>(std::move(entry));
}

void migrate_to_keychain(TokenStore& files, TokenStore& keychain) {
    auto stored = files.load();
    if (!stored || !*stored) {
        return;
    }
    auto existing = keychain.load();
    // A session already in the keychain wins, and after a failed read it is unknown whether one is
    // there, so neither case is overwritten.
    if (!existing || *existing) {
        return;
    }
    // The files go after the keychain has accepted the text; the other order would lose the
    // session if the save failed.
    if (keychain.save(**stored)) {
        (void)files.remove();
    }
}

std::shared_ptr<TokenStore> pick_store(std::shared_ptr<EncryptedFileStore> files,
                                       const EntryOpener& open) {
    auto keychain = probe_keychain(open);
    if (!keychain) {
        return files;
    }
    migrate_to_keychain(*files, **keychain);
    return std::move(*keychain);
}

}  // namespace auth::store

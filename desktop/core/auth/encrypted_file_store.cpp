// The encrypted session file: `session.key` (32 random bytes) and `session.enc` (nonce,
// ChaCha20-Poly1305 ciphertext, tag), the AEAD key derived with HKDF-SHA256 from the key file
// and the machine id, so the file opens only on this computer.
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "auth/oidc.h"
#include "auth/token_store.h"
#include "device/device.h"
#include "files/data_dirs.h"
#include "files/fd_io.h"
#include "files/fsutil.h"
#include "ipc/results.h"
#include "json/utf8.h"

namespace auth::store {
namespace {

constexpr std::size_t nonce_size = 12;
// With the 12 byte nonce this makes the file 28 bytes longer than its text.
constexpr std::size_t tag_size = 16;

std::string errno_text(int err) {
    return std::system_category().message(err);
}

// Bytes that are wiped when they go.
class SecretBytes {
  public:
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    // An ordinary fill before freeing could be optimised away; OPENSSL_cleanse is not. The vector
    // keeps its first size, so no outgrown buffer is left behind unwiped.
    ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    // A copy would be a second place holding the secret.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};

// The label serves twice: as the info input of the key derivation and as the associated data that
// the tag covers. Changing it makes existing files unreadable.
const unsigned char* label_bytes() {
    return reinterpret_cast<const unsigned char*>(key_label.data());
}

// Derives the AEAD key with the key file's bytes as input, the machine id as salt and the label as
// info. Any OpenSSL failure gives nothing.
std::optional<AeadKey> hkdf(std::span<const std::uint8_t> ikm, std::string_view salt) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // A failed fetch leaves kdf null and so ctx too, which lets the one check below cover both.
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!ctx) {
        return std::nullopt;
    }
    // A writable array because OpenSSL takes a plain char pointer here; the length 0 makes it
    // measure the string itself.
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end mark; without a salt one place stays unused.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    // An empty salt is the same HMAC key as no salt (zeros), so it is simply left out.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    }
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<char*>(key_label.data()), key_label.size());
    params[n] = OSSL_PARAM_construct_end();
    AeadKey key{};
    if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
        return std::nullopt;
    }
    return key;
}

// nonce || ciphertext || tag; nothing when sealing failed.
std::optional<std::string> seal(const AeadKey& key, std::span<const std::uint8_t> nonce,
                                std::string_view text) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Sized at once for all three parts. A text of 100 bytes gives 128: nonce at 0, ciphertext at
    // 12, tag at 112.
    std::string out(nonce_size + text.size() + tag_size, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::copy(nonce.begin(), nonce.end(), bytes);
    int written = 0;
    int final_written = 0;
    // The order matters: the update with no output buffer feeds the label as associated data, then
    // comes the text, and the tag can be fetched only after the final call. The second update
    // overwrites written, so the final call starts right behind the ciphertext.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &written, label_bytes(),
                          static_cast<int>(key_label.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes + nonce_size, &written,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes + nonce_size + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size),
                            bytes + nonce_size + text.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

// The plaintext of nonce || ciphertext || tag, or nothing when the tag does not verify.
std::optional<std::string> open(const AeadKey& key, std::string_view file) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    // The caller must have checked that the file holds at least nonce and tag, 28 bytes, or this
    // unsigned subtraction wraps around.
    const std::size_t text_size = file.size() - nonce_size - tag_size;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The extra byte keeps the buffer from being empty: a null output pointer would make OpenSSL
    // take the ciphertext as associated data.
    SecretBytes plain(text_size + 1);
    int written = 0;
    int final_written = 0;
    std::array<unsigned char, tag_size> tag{};
    std::copy(bytes + nonce_size + text_size, bytes + file.size(), tag.begin());
    // Mirrors the steps of seal. The tag has to be set before the final call, which is where it is
    // verified, so the decrypted bytes must not be used before that call succeeds.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), bytes) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &written, label_bytes(),
                          static_cast<int>(key_label.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &written, bytes + nonce_size,
                          static_cast<int>(text_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(plain.data()), text_size);
}

// A key file holds a few dozen bytes and a session a few kilobytes; anything far larger is
// damage, not a session.
constexpr std::uint64_t max_key_file_bytes = 4096;
constexpr std::uint64_t max_session_file_bytes = 1024 * 1024;

}  // namespace

TokenStoreKind EncryptedFileStore::kind() const {
    return TokenStoreKind::encrypted_file;
}

std::shared_ptr<EncryptedFileStore> EncryptedFileStore::for_folder(std::filesystem::path folder) {
    return std::make_shared<EncryptedFileStore>(std::move(folder), offline::machine_id());
}

// Has three outcomes: a key, nothing when there is no usable key file and create is false, or an
// error text. Loading passes false so that reading never creates a key; saving passes true.
std::expected<std::optional<AeadKey>, std::string> EncryptedFileStore::derive_key(
    bool create) const {
    const auto key_path = folder_ / key_file_name;
    auto stored = fsutil::read_bytes(key_path, max_key_file_bytes);
    SecretBytes ikm(32);
    // A key file of any other length counts as missing. On saving it is replaced by a new key, and
    // the old session file, which that key can't open, is about to be replaced as well.
    if (stored && stored->size() == ikm.size()) {
        std::copy(stored->begin(), stored->end(), ikm.data());
    } else {
        if (!create) {
            if (stored) {
                OPENSSL_cleanse(stored->data(), stored->size());
            }
            return std::nullopt;
        }
        if (!oidc::os_random({ikm.data(), ikm.size()})) {
            return std::unexpected("no random numbers");
        }
        // The key reaches the disk before anything is sealed with it, so a failed write here can't
        // leave a session file whose key was never stored.
        auto written = write_atomic(
            key_path, std::string_view(reinterpret_cast<const char*>(ikm.data()), ikm.size()));
        if (!written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    if (stored) {
        OPENSSL_cleanse(stored->data(), stored->size());
    }
    auto key = hkdf({ikm.data(), ikm.size()}, machine_id_);
    if (!key) {
        return std::unexpected("encryption failed");
    }
    return key;
}

// A missing, damaged or foreign session file reads as no session, which means signed out. An error
// is returned only when the key derivation itself fails.
std::expected<std::optional<std::string>, std::string> EncryptedFileStore::load() {
    auto file = fsutil::read_bytes(folder_ / session_file_name, max_session_file_bytes);
    if (!file) {
        return std::nullopt;
    }
    auto key = derive_key(false);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // The length check is what open relies on for its subtraction.
    if (!*key || file->size() < nonce_size + tag_size) {
        return std::nullopt;
    }
    auto text = open(**key, *file);
    OPENSSL_cleanse(key->value().data(), key->value().size());
    // A verified text that is not valid UTF-8 is also treated as no session, and wiped since it is
    // not handed on.
    if (!text || !json::is_valid_utf8(*text)) {
        if (text) {
            OPENSSL_cleanse(text->data(), text->size());
        }
        return std::nullopt;
    }
    return text;
}

// Works in order: private folder, key, nonce, sealing, then the atomic write. A failure before
// that last step leaves the earlier session file in place.
std::expected<void, std::string> EncryptedFileStore::save(std::string_view text) {
    if (auto made = data_dirs::create_private_dir(folder_); !made) {
        return std::unexpected(made.error().message());
    }
    auto key = derive_key(true);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // The key stays the same from one save to the next, so each save needs a fresh nonce;
    // ChaCha20-Poly1305 loses its protection when a nonce repeats under one key.
    std::array<std::uint8_t, nonce_size> nonce{};
    if (!oidc::os_random(nonce)) {
        return std::unexpected("no random numbers");
    }
    auto sealed = seal(**key, nonce, text);
    OPENSSL_cleanse(key->value().data(), key->value().size());
    if (!sealed) {
        return std::unexpected("encryption failed");
    }
    return write_atomic(folder_ / session_file_name, *sealed);
}

std::expected<void, std::string> EncryptedFileStore::remove() {
    return remove_session_files(folder_);
}

// Deletes the session before its key and stops at the first failure. A file that is already gone
// is not an error, so calling this twice works.
std::expected<void, std::string> remove_session_files(const std::filesystem::path& folder) {
    for (auto name : {session_file_name, key_file_name}) {
        std::error_code ec;
        std::filesystem::remove(folder / name, ec);
        if (ec) {
            return std::unexpected(ec.message());
        }
    }
    return {};
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the new, never a part.
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes) {
    auto temp = target;
    // The extension is replaced, not added, so session.key and session.enc share the name
    // session.tmp and their writes must not overlap.
    temp.replace_extension("tmp");
    std::error_code ignored;
    // O_EXCL below refuses an existing file, so one left by an interrupted write has to go first.
    // Creating it anew also ensures the 0600 mode applies.
    std::filesystem::remove(temp, ignored);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(errno_text(errno));
    }
    if (auto written = fsutil::write_all(fd, bytes); !written) {
        ::close(fd);
        return std::unexpected(written.error().message());
    }
    // The bytes must be on disk before the rename, or a crash could leave the new name on an empty
    // or partial file.
    if (::fsync(fd) != 0) {
        // Kept aside because close may change errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    if (::close(fd) != 0) {
        return std::unexpected(errno_text(errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return std::unexpected(errno_text(errno));
    }
    // Without this a crash of the machine may bring back the old file (or none): a session
    // the user just signed in with, or a key that no longer opens the session file.
    fsutil::sync_folder(target.has_parent_path() ? target.parent_path() : ".");
    return {};
}

}  // namespace auth::store

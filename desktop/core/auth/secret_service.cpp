// The keychain entry on the freedesktop Secret Service through libsecret: one item per
// (service, user), its secret the session text. Every call is bounded: a keychain that would
// show a prompt or does not answer is cancelled and reported as failing.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "auth/token_store.h"
#include "files/data_dirs.h"

namespace auth::store {
namespace {

// Together with service_name() this is the whole key of the item. Both values are fixed, so a
// write replaces the previous session instead of adding a second item, and changing either one
// makes an already stored session unfindable.
constexpr const char* keychain_user = "tovrin-id";

// The schema's name is matched on lookup along with the attributes, since SECRET_SCHEMA_NONE does
// not turn that off. The entry with the null name ends the attribute list. The object is static
// because libsecret takes it by pointer.
const SecretSchema* session_schema() {
    static const SecretSchema schema = {"com.tovrin.launcher.Session",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

std::string service_name() {
    return std::string(data_dirs::app_identifier);
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct CancellableUnref {
    void operator()(GCancellable* c) const { g_object_unref(c); }
};

// The callers here pass an error they have already found set, so "unknown error" is only a
// fallback.
std::string keychain_text(const GError* error) {
    return std::string("keychain: ") + (error != nullptr ? error->message : "unknown error");
}

// Cancels `cancellable` once `limit` has passed, unless the guard ends first.
class Deadline {
  public:
    // The predicate is constantly false, so wait_for returns false both when the limit runs out
    // and when a stop is requested; only the stop token tells the two apart. Nothing notifies
    // wake_: the stop request itself ends the wait, so a call that finishes early does not sit out
    // the limit.
    Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, stop, limit, [] { return false; })) {
                  if (!stop.stop_requested()) {
                      g_cancellable_cancel(cancellable);
                  }
              }
          }) {}

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Declared last so that it starts after the mutex and the condition variable exist and is
    // destroyed before them. The jthread destructor requests the stop and joins, which is what
    // ends the guard.
    std::jthread thread_;
};

// Read, write and erase share one shape: a blocking libsecret call inside a Bounded block, then a
// look at the GError. A call cut off by the deadline comes back with a cancellation error, so a
// timeout takes the same path as any other failure.
class SecretServiceEntry final : public KeychainEntry {
  public:
    explicit SecretServiceEntry(std::chrono::milliseconds limit) : limit_(limit) {}

    std::expected<std::optional<std::string>, std::string> read() override {
        GError* raw_error = nullptr;
        gchar* secret = nullptr;
        {
            // The limit counts from here and for this call alone, as each call makes its own
            // cancellable. A cancel that comes just after the lookup has returned therefore can't
            // touch a later call.
            Bounded bounded(limit_);
            // The temporary from service_name() lives until the end of this full expression, so
            // its c_str() stays valid for the whole synchronous call. The trailing nullptr ends
            // the attribute pairs.
            secret = secret_password_lookup_sync(session_schema(), bounded.cancellable.get(),
                                                 &raw_error, "service", service_name().c_str(),
                                                 "user", keychain_user, nullptr);
        }
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error) {
            return std::unexpected(keychain_text(error.get()));
        }
        // Null without an error means that no item matches: the caller gets an empty optional, not
        // a failure.
        if (secret == nullptr) {
            return std::nullopt;
        }
        std::string text(secret);
        // The secret is libsecret's allocation and has to go back through its own free function,
        // after the copy above.
        secret_password_free(secret);
        return text;
    }

    std::expected<void, std::string> write(std::string_view text) override {
        GError* raw_error = nullptr;
        // libsecret expects a null-terminated string, which a string_view does not promise.
        const std::string value(text);
        {
            Bounded bounded(limit_);
            secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT,
                                       "Tovrin Launcher sign-in", value.c_str(),
                                       bounded.cancellable.get(), &raw_error, "service",
                                       service_name().c_str(), "user", keychain_user, nullptr);
        }
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error) {
            return std::unexpected(keychain_text(error.get()));
        }
        return {};
    }

    std::expected<bool, std::string> erase() override {
        GError* raw_error = nullptr;
        gboolean removed = FALSE;
        {
            Bounded bounded(limit_);
            removed = secret_password_clear_sync(session_schema(), bounded.cancellable.get(),
                                                 &raw_error, "service", service_name().c_str(),
                                                 "user", keychain_user, nullptr);
        }
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error) {
            return std::unexpected(keychain_text(error.get()));
        }
        // False without an error means there was nothing to remove, so erasing twice is not a
        // failure.
        return removed == TRUE;
    }

  private:
    // A cancellable that a watchdog cancels after the limit; the watchdog ends first.
    struct Bounded {
        explicit Bounded(std::chrono::milliseconds limit)
            : cancellable(g_cancellable_new()), deadline(cancellable.get(), limit) {}
        std::unique_ptr<GCancellable, CancellableUnref> cancellable;
        // Declared after the cancellable, hence destroyed first: its thread is joined before the
        // pointer it may cancel is released.
        Deadline deadline;
    };

    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<KeychainEntry> secret_service_entry(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceEntry>(limit);
}

// With this limit a keychain that stays silent holds up a single read, write or erase for about
// five seconds, not the three together.
std::shared_ptr<KeychainEntry> default_entry() {
    return secret_service_entry(std::chrono::seconds(5));
}

}  // namespace auth::store

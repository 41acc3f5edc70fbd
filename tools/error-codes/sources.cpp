// The error types whose codes the page can see. A new error type that answers the page, or a
// module's new failures.h, joins this list.
#include "sources.h"

#include "account_access/failures.h"
#include "api/call_error.h"
#include "api/failures.h"
#include "app/failures.h"
#include "auth/error.h"
#include "common/failures.h"
#include "fetch/error.h"
#include "library/failures.h"
#include "news/failures.h"
#include "offline/failures.h"
#include "play/failures.h"
#include "queue/failures.h"
#include "saves/failures.h"
#include "settings/settings.h"
#include "update/error.h"

namespace error_codes {
namespace {

// The chunk source's failures reach the page only as the engine's DownloadError, whose first
// rows they are.
constexpr base::ErrorSource all_sources[] = {
    {"api::ApiCallError", api::ApiCallErrorKinds::rows},
    {"api::ApiCallError::Server, api::failures", api::failures::all},
    {"auth::AuthError", auth::AuthErrorKinds::rows},
    {"auth::LoopbackError", auth::LoopbackErrorKinds::rows},
    {"download::DownloadError", download::DownloadErrorKinds::rows},
    {"download::DownloadError::Library, library_dirs::failures", library_dirs::failures::all},
    {"update::UpdateError", update::UpdateErrorKinds::rows},
    {"settings::SettingsFileError", settings::SettingsFileErrorKinds::rows},
    {"core::CoreError, core::failures", core::failures::all},
    {"core::CoreError, play::failures", play::failures::all},
    {"core::CoreError, play::access_failures", play::access_failures::all},
    {"core::CoreError, saves::failures", saves::failures::all},
    {"core::CoreError, offline::failures", offline::failures::all},
    {"core::CoreError, news::failures", news::failures::all},
    {"core::CoreError, download::queue::failures", download::queue::failures::all},
    {"ipc::CommandError, commands::failures", commands::failures::all},
};

}  // namespace

std::span<const base::ErrorSource> sources() {
    return all_sources;
}

}  // namespace error_codes

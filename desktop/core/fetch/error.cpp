// DownloadError: codes and sentences of every engine failure.
#include "fetch/error.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/core_error.h"

namespace download {
// Each kind of ChunkSourceError is passed on with its payload to a DownloadError constructor, so a
// kind that DownloadError cannot be built from fails to compile here.
DownloadError DownloadError::from(const ChunkSourceError& error) {
    return std::visit([](const auto& variant) { return DownloadError(variant); }, error.kind());
}

// Turns a system error into an Io error whose text ends with the system's own message. Full disk
// and used-up quota get advice put before it.
DownloadError DownloadError::io(std::error_code ec) {
    // A full disk is the one failure a player can always act on: say so, with the system's text.
    if (ec == std::errc::no_space_on_device) {
        return Io{
            fmt::format("the disk is full, so the game's files could not be written; free "
                        "some space and resume. The system said: {}",
                        core::CoreError::from_io(ec).message())};
    }
    // std::errc has no value for a used-up quota, so the raw number is compared, and only in the
    // two categories where it is an errno value.
    if ((ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
        ec.value() == EDQUOT) {
        return Io{
            fmt::format("the disk quota is used up, so the game's files could not be "
                        "written; free some space and resume. The system said: {}",
                        core::CoreError::from_io(ec).message())};
    }
    return Io{core::CoreError::from_io(ec).message()};
}

std::string DownloadError::code() const {
    return std::string(row().code);
}

std::string DownloadError::message() const {
    const std::string_view sentence = row().sentence;
    // The four kinds shared with ChunkSourceError borrow its message, which keeps both types'
    // wording the same. The generic lambda at the end takes what no exact overload matches: kinds
    // with a text field fill it in, the rest return the sentence as it is.
    return visit([](const NotSignedIn& e) { return ChunkSourceError(e).message(); },
                 [](const NotFound& e) { return ChunkSourceError(e).message(); },
                 [](const Network& e) { return ChunkSourceError(e).message(); },
                 [](const Server& e) { return ChunkSourceError(e).message(); },
                 [&](const ManifestRejected& e) {
                     return base::fill(sentence, {e.code, e.field});
                 },
                 [&](const NotEnoughSpace& e) {
                     return base::fill(sentence, {std::to_string(e.need), std::to_string(e.free)});
                 },
                 [&](const StateOfOtherGame& e) { return base::fill(sentence, {e.slug}); },
                 [&](const auto& e) {
                     if constexpr (requires { e.text; }) {
                         return base::fill(sentence, {e.text});
                     } else {
                         return std::string(sentence);
                     }
                 });
}

namespace queue {

JobError job_error(const DownloadError& error) {
    return {error.code(), error.message()};
}

}  // namespace queue

}  // namespace download

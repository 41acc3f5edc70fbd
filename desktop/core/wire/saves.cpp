// Recognising the save-conflict answer: the whole body must read as `SaveConflict`, and its code
// must be exactly "save-conflict"; anything less is an ordinary refusal.
#include "wire/saves.h"

namespace api {

std::optional<SaveRevision> save_conflict_head(std::string_view body) {
    auto conflict = json::read<SaveConflict>(body);
    if (!conflict || conflict->error.code != save_conflict_code) {
        return std::nullopt;
    }
    return std::move(conflict->conflict.head);
}

}  // namespace api

// For the ipc tests: one save conflict and the compact JSON it is written as.
#pragma once

#include <string_view>

#include "ipc/save_conflict.h"

namespace ipc::testing {

inline const SaveConflictInfo conflict{
    "default",
    {std::nullopt, "me", 5, std::nullopt},
    {"2024-05-01T10:00:00.000Z", "pc", 10, "r2"},
    "2024-05-02T08:00:00.000Z",
    {"r2", "default", std::nullopt, "ab", 10, "pc", "2024-05-01T10:00:00.000Z"}};

inline constexpr std::string_view conflict_json =
    R"({"slot":"default","local":{"time":null,"deviceName":"me","size":5,"revisionId":null},)"
    R"("cloud":{"time":"2024-05-01T10:00:00.000Z","deviceName":"pc","size":10,"revisionId":"r2"},)"
    R"("detectedAt":"2024-05-02T08:00:00.000Z","cloudHead":{"id":"r2","slot":"default",)"
    R"("parentId":null,"sha256":"ab","size":10,"deviceName":"pc",)"
    R"("createdAt":"2024-05-01T10:00:00.000Z"}})";

}  // namespace ipc::testing

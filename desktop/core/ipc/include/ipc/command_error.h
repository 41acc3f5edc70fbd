// CommandError: the record in which a command fails, and which launch results and save events
// embed: a stable kebab-case code and the sentence shown to the user.
#pragma once

#include <string>

#include "json/record.h"

namespace ipc {

struct CommandError {
    std::string code;
    std::string message;
    bool operator==(const CommandError&) const = default;
};

}  // namespace ipc

template <>
inline constexpr auto json::record<ipc::CommandError> =
    json::Record{"CommandError", json::required("code", &ipc::CommandError::code),
                 json::required("message", &ipc::CommandError::message)};

// Each record's codec is compiled once, in command_error.cpp.
extern template struct json::RecordCodec<ipc::CommandError>;

// The stored sign-in's text, and the codec of its record, compiled once for all its users.
#include "auth/session_record.h"

#include "json/codec.h"
#include "json/record_codec.h"

namespace auth {

std::string Session::serialize() const {
    return json::write(*this);
}

std::expected<Session, json::Error> Session::deserialize(std::string_view text) {
    return json::read<Session>(text);
}

}  // namespace auth

template struct json::RecordCodec<auth::Session>;

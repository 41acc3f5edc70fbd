// The identity provider's documents and the signed-in user's profile.
#include "json_fuzz/round_trip.h"
#include "wire/identity.h"
#include "wire/user.h"
#include "wire_fuzz.h"

namespace wire_fuzz {

void read_identity_and_user_answers(std::string_view text) {
    json::fuzzing::read_each<api::Discovery, api::Jwks, api::TokenResponse, api::TokenError,
                             api::Me>(text);
    (void)api::read_desktop_auth_config(text);
}

}  // namespace wire_fuzz

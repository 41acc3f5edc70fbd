// Age rating of a game's store page: rating system, lowest suitable age, content descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace api {

struct AgeRating {
    std::string system;
    std::uint8_t rating = 0;
    std::vector<std::string> descriptors;  // server order, repeats kept
    bool operator==(const AgeRating&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::AgeRating> =
    json::Record{"AgeRating", json::required("system", &api::AgeRating::system),
                 json::required("rating", &api::AgeRating::rating),
                 json::required("descriptors", &api::AgeRating::descriptors)};

// Each record's codec is compiled once, in age_rating.cpp.
extern template struct json::RecordCodec<api::AgeRating>;

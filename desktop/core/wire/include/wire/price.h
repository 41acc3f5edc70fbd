// Price block of a catalogue game: how it is offered and the label shown, carried as received.
#pragma once

#include <string>

#include "json/record.h"
#include "wire/enums.h"

namespace api {

struct Price {
    PriceModel model{};
    std::string display;
    bool operator==(const Price&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::Price> =
    json::Record{"Price", json::required("model", &api::Price::model),
                 json::required("display", &api::Price::display)};

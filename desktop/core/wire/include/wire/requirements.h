// System requirements of a game per platform: the minimum and recommended level.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"

namespace api {

// `memoryMb` and `storageMb` are 0 only in a value made in code. Their keys are required below, so
// a body that lacks one fails to read instead of giving 0.
struct Requirements {
    std::string os;
    std::string cpu;
    std::uint64_t memoryMb = 0;
    std::string gpu;
    std::uint64_t storageMb = 0;
    bool operator==(const Requirements&) const = default;
};

// Both levels must be present: an object with only `minimum` does not read.
struct PlatformRequirements {
    Requirements minimum;
    Requirements recommended;
    bool operator==(const PlatformRequirements&) const = default;
};

}  // namespace api

// The first string names the record in read errors. A new member needs its own entry here, or it
// is compared by `operator==` but neither read nor written.
template <>
inline constexpr auto json::record<api::Requirements> =
    json::Record{"Requirements",
                 json::required("os", &api::Requirements::os),
                 json::required("cpu", &api::Requirements::cpu),
                 json::required("memoryMb", &api::Requirements::memoryMb),
                 json::required("gpu", &api::Requirements::gpu),
                 json::required("storageMb", &api::Requirements::storageMb)};

template <>
inline constexpr auto json::record<api::PlatformRequirements> = json::Record{
    "PlatformRequirements", json::required("minimum", &api::PlatformRequirements::minimum),
    json::required("recommended", &api::PlatformRequirements::recommended)};

// Each record's codec is compiled once, in requirements.cpp.
extern template struct json::RecordCodec<api::Requirements>;
extern template struct json::RecordCodec<api::PlatformRequirements>;

// User records: the profile of GET me (`Me`, with its `PublisherOrg` list) and the signed-in
// `Person` kept with the stored sign-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace api {

struct PublisherOrg {
    std::string id;
    std::string name;
    std::string role;  // taken as the server sends it; no meaning inside the launcher
    bool operator==(const PublisherOrg&) const = default;
};

struct Me {
    std::string sub;
    std::string name;
    std::string email;
    std::vector<PublisherOrg> publisherOrgs;
    bool operator==(const Me&) const = default;
};

struct Person {
    std::string sub;
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool operator==(const Person&) const = default;
};

}  // namespace api

template <>
inline constexpr auto json::record<api::PublisherOrg> =
    json::Record{"PublisherOrg", json::required("id", &api::PublisherOrg::id),
                 json::required("name", &api::PublisherOrg::name),
                 json::required("role", &api::PublisherOrg::role)};

template <>
inline constexpr auto json::record<api::Me> =
    json::Record{"Me", json::required("sub", &api::Me::sub), json::required("name", &api::Me::name),
                 json::required("email", &api::Me::email),
                 json::required("publisherOrgs", &api::Me::publisherOrgs)};

template <>
inline constexpr auto json::record<api::Person> = json::Record{
    "Person", json::required("sub", &api::Person::sub), json::optional("name", &api::Person::name),
    json::optional("email", &api::Person::email)};

// Each record's codec is compiled once, in user.cpp.
extern template struct json::RecordCodec<api::PublisherOrg>;
extern template struct json::RecordCodec<api::Me>;
extern template struct json::RecordCodec<api::Person>;

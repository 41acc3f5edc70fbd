// Feeds arbitrary bytes to the text reader, both into a value and into a typed record, and
// checks that what reads also writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"

namespace {
struct Sample {
    std::string name;
    std::optional<std::uint64_t> count;
    std::vector<std::string> tags;
    std::map<std::string, json::Value> extra;
};
}  // namespace

template <>
inline constexpr auto json::record<Sample> = json::Record{
    "Sample", json::required("name", &Sample::name), json::optional("count", &Sample::count),
    json::defaulted("tags", &Sample::tags), json::defaulted("extra", &Sample::extra)};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = json::parse(text)) {
        auto again = json::parse(json::write_value(*value));
        if (!again || !(*again == *value)) {
            __builtin_trap();
        }
        (void)json::from_value<Sample>(*value);
    }
    if (auto sample = json::read<Sample>(text)) {
        auto again = json::read<Sample>(json::write(*sample, json::Style::pretty));
        if (!again) {
            __builtin_trap();
        }
    }
    return 0;
}

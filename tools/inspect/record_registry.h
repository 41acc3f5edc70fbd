// The records that `tovrin-inspect record NAME FILE` knows, by the name each record,
// enumeration or tagged variant carries in its own declaration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace inspect {

struct RecordOptions {
    bool from_value = false;  // parse into a json::Value first, then read the record from it
    bool pretty = false;
};

// Reads `text` as one record; gives the record written as JSON, or the reader's message.
using RecordReader =
    std::function<bool(std::string_view text, const RecordOptions& options, std::string& out)>;

// The name that `T`'s declaration gives it, the one its read errors speak of.
template <class T>
constexpr std::string_view declared_name() {
    if constexpr (json::DeclaredRecord<T>) {
        return json::record<T>.name;
    } else if constexpr (json::DeclaredEnumeration<T>) {
        return json::enumeration<T>.name;
    } else {
        return json::Codec<T>::name;  // tagged variants name themselves in their codec
    }
}

class RecordRegistry {
  public:
    // Known by its declared name. Instances of one generic record share that name and are
    // given their own (`add<Page<NewsPost>>("NewsPostPage")`).
    template <class T>
    void add(std::string_view declared = declared_name<T>()) {
        const std::string name(declared);
        if (readers_.contains(name)) {
            clashes_.push_back(name);
            return;
        }
        readers_[name] = [](std::string_view text, const RecordOptions& options, std::string& out) {
            std::expected<T, json::Error> record;
            if (options.from_value) {
                auto value = json::parse(text);
                if (!value) {
                    out = value.error().message();
                    return false;
                }
                record = json::from_value<T>(std::move(*value));
            } else {
                record = json::read<T>(text);
            }
            if (!record) {
                out = record.error().message();
                return false;
            }
            out = json::write(*record, options.pretty ? json::Style::pretty : json::Style::compact);
            return true;
        };
    }

    const RecordReader* find(std::string_view name) const {
        auto it = readers_.find(std::string(name));
        return it == readers_.end() ? nullptr : &it->second;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, reader] : readers_) {
            out.push_back(name);
        }
        return out;
    }

    // Names that a second declaration also claimed: the first one registered keeps the name,
    // and the tool refuses to run until one of them is renamed.
    const std::vector<std::string>& clashes() const { return clashes_; }

  private:
    std::map<std::string, RecordReader> readers_;
    std::vector<std::string> clashes_;
};

}  // namespace inspect

// Each group of records registers itself from its own file.
void register_shared_enumerations(inspect::RecordRegistry& registry);
void register_api_records(inspect::RecordRegistry& registry);
void register_local_records(inspect::RecordRegistry& registry);

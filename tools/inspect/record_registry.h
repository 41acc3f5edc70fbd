// The records that `tovrin-inspect record NAME FILE` knows, by name.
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

class RecordRegistry {
  public:
    template <class T>
    void add(std::string_view name) {
        readers_[std::string(name)] = [](std::string_view text, const RecordOptions& options,
                                         std::string& out) {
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

  private:
    std::map<std::string, RecordReader> readers_;
};

}  // namespace inspect

// Each group of records registers itself from its own file.
void register_shared_enumerations(inspect::RecordRegistry& registry);
void register_api_records(inspect::RecordRegistry& registry);
void register_local_records(inspect::RecordRegistry& registry);

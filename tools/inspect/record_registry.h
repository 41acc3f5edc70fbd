// The records that `tovrin-inspect record NAME FILE` knows, by the name each record,
// enumeration or tagged variant carries in its own declaration.
//
// An entry costs the compiler little: the reading and writing are ordinary code in
// record_registry.cpp, and each record adds only the three calls into its own codec, which its
// module has already compiled.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "json/enumeration.h"
#include "json/record.h"

namespace inspect {

struct RecordOptions {
    bool from_value = false;  // parse into a json::Value first, then read the record from it
    bool pretty = false;
};

// Reads `text` as one record; gives the record written as JSON, or the reader's message.
using RecordReader = bool (*)(std::string_view text, const RecordOptions& options,
                              std::string& out);

// One record's codec, reached through a pointer to the record.
struct ErasedCodec {
    bool (*read)(json::Reader& reader, void* record);
    bool (*read_value)(const json::Value& value, void* record, json::ValueErrors& errors);
    void (*write)(json::Writer& writer, const void* record);
};

// Reads `text` into `record` along the path the options choose and writes it back, as
// json::read or json::parse and json::from_value, then json::write, would.
bool read_and_write(std::string_view text, const RecordOptions& options, std::string& out,
                    void* record, const ErasedCodec& codec);

template <class T>
inline constexpr ErasedCodec erased_codec{
    [](json::Reader& reader, void* record) {
        return json::Codec<T>::read(reader, *static_cast<T*>(record));
    },
    [](const json::Value& value, void* record, json::ValueErrors& errors) {
        return json::Codec<T>::read_value(value, *static_cast<T*>(record), errors);
    },
    [](json::Writer& writer, const void* record) {
        json::Codec<T>::write(writer, *static_cast<const T*>(record));
    }};

template <class T>
bool read_record(std::string_view text, const RecordOptions& options, std::string& out) {
    T record{};
    return read_and_write(text, options, out, &record, erased_codec<T>);
}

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
        add(declared, &read_record<T>);
    }

    void add(std::string_view name, RecordReader reader);

    const RecordReader* find(std::string_view name) const;

    std::vector<std::string> names() const;

    // Names that a second declaration also claimed: the first one registered keeps the name,
    // and the tool refuses to run until one of them is renamed.
    const std::vector<std::string>& clashes() const { return clashes_; }

  private:
    std::map<std::string, RecordReader, std::less<>> readers_;
    std::vector<std::string> clashes_;
};

}  // namespace inspect

// Each group of records registers itself from its own file.
void register_shared_enumerations(inspect::RecordRegistry& registry);
void register_api_records(inspect::RecordRegistry& registry);
void register_local_records(inspect::RecordRegistry& registry);

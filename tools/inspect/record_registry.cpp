// The registry's table and the one routine that reads and writes every record.
#include "record_registry.h"

#include <utility>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace inspect {

// Does the work of read_record with the type erased: `record` must point to a live object of the
// type `codec` was built for. `out` ends up holding the JSON on true and the error message on
// false.
bool read_and_write(std::string_view text, const RecordOptions& options, std::string& out,
                    void* record, const ErasedCodec& codec) {
    if (options.from_value) {
        auto value = json::parse(text);
        if (!value) {
            out = value.error().message();
            return false;
        }
        json::ValueErrors errors;
        if (!codec.read_value(*value, record, errors)) {
            out = errors.error->message();
            return false;
        }
    } else {
        json::Reader reader(text);
        // Short-circuits: end_document is asked only once the record itself has been read.
        if (!codec.read(reader, record) || !reader.end_document()) {
            out = reader.take_error().message();
            return false;
        }
    }
    out.clear();
    json::Writer writer(out, options.pretty ? json::Style::pretty : json::Style::compact);
    codec.write(writer, record);
    return true;
}

void RecordRegistry::add(std::string_view name, RecordReader reader) {
    // emplace leaves an existing entry untouched, so the earlier reader stays; a third claim lists
    // the name again.
    if (!readers_.emplace(std::string(name), reader).second) {
        clashes_.emplace_back(name);
    }
}

const RecordReader* RecordRegistry::find(std::string_view name) const {
    auto it = readers_.find(name);
    return it == readers_.end() ? nullptr : &it->second;
}

std::vector<std::string> RecordRegistry::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, reader] : readers_) {
        out.push_back(name);
    }
    return out;
}

}  // namespace inspect

// The codes and sentences of ChunkSourceError.
#include "fetch/chunk_source.h"

namespace download {

// The sentence comes from the error's row; Network and Server fill it with their own fields, and
// the other kinds return it unchanged.
std::string ChunkSourceError::message() const {
    const std::string_view sentence = row().sentence;
    return visit([&](const Network& e) { return base::fill(sentence, {e.text}); },
                 [&](const Server& e) {
                     return base::fill(sentence, {std::to_string(e.status), e.code, e.message});
                 },
                 [&](const auto&) { return std::string(sentence); });
}

}  // namespace download

// Showing file-system bytes as UTF-8 text.
#include "files/utf8.h"

#include "json/utf8.h"

namespace core {

std::string utf8_lossy(std::string_view bytes) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t start = at;
        std::size_t ill_formed = 0;
        if (json::decode_utf8(bytes, at, &ill_formed)) {
            out.append(bytes.substr(start, at - start));
        } else {
            out += replacement;
            // Steps over the whole ill-formed run at once: `E2 82` before an `x` gives one
            // replacement, and the `x` is kept. A length of 0 here would loop forever.
            at += ill_formed;
        }
    }
    return out;
}

}  // namespace core

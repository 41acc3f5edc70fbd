/*
 * Turns the text a page posts into a PageCall or a sentence telling why it was refused, decoding
 * it through the record declared here, where only args may be left out.
 */
#include "shell/page_call.h"

#include <fmt/format.h>

#include "json/codec.h"
#include "json/record.h"
#include "json/record_codec.h"

template <>
inline constexpr auto json::record<shell::PageCall> =
    json::Record{"PageCall", json::required("token", &shell::PageCall::token),
                 json::required("identifier", &shell::PageCall::identifier),
                 json::defaulted("args", &shell::PageCall::args)}
        .refusing_array_form();

namespace shell {

std::expected<PageCall, std::string> read_page_call(std::string_view text) {
    // Checked before parsing, so an oversized text costs no JSON work.
    if (text.size() > max_page_call_bytes) {
        return std::unexpected(
            fmt::format(too_large_call_format, text.size(), max_page_call_bytes));
    }
    auto call = json::read<PageCall>(text);
    if (!call) {
        return std::unexpected(fmt::format("malformed command call: {}", call.error().message()));
    }
    return std::move(*call);
}

}  // namespace shell

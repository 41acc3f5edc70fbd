// Reading enumerations by their tables: a string, or the one-key object {"text": null}.
#include "json/enumeration.h"

namespace json::detail {

// Finds the text by an exact, linear comparison; the first equal entry wins. With texts "light"
// and "dark", "dark" gives 1, and "blue" gives the catch-all index if the table has one, otherwise
// an error listing both texts.
std::expected<std::size_t, std::string> enum_index(const EnumTable& table, std::string_view text) {
    for (std::size_t i = 0; i < table.texts.size(); ++i) {
        if (table.texts[i] == text) {
            return i;
        }
    }
    if (table.catch_all) {
        return *table.catch_all;
    }
    return std::unexpected(message::unknown_variant(text, table.texts.data(), table.texts.size()));
}

namespace {

// Writes index only when the text is accepted; otherwise reports the error through the reader and
// returns its result.
bool lookup(Reader& r, const EnumTable& table, const std::string& text, std::size_t& index) {
    auto found = enum_index(table, text);
    if (!found) {
        return r.fail_here(found.error());
    }
    index = *found;
    return true;
}

}  // namespace

// Use index only after a true return: in the object form it is already set when the key matches,
// before the colon, the null and the closing brace are checked.
bool read_enum(Reader& r, const EnumTable& table, std::size_t& index) {
    int c = r.skip_whitespace();
    if (c < 0) {
        return r.fail_peek(message::eof_value);
    }
    std::string text;
    if (c == '"') {
        r.eat();
        if (!r.parse_string(text)) {
            return false;
        }
        // Filtering comes before the lookup, so the table is matched against the text as the
        // filter leaves it. The key of the object form is not passed through the filter.
        r.filter_string(text);
        return lookup(r, table, text, index);
    }
    if (c != '{') {
        return r.fail_peek(message::expected_value);
    }
    // The one-key object form: {"text": null}.
    if (!r.enter()) {
        return false;
    }
    r.eat();
    c = r.skip_whitespace();
    if (c < 0) {
        return r.fail_peek(message::eof_object);
    }
    if (c == '}') {
        return r.fail_peek(message::expected_value);
    }
    if (c != '"') {
        return r.fail_peek(message::key_must_be_a_string);
    }
    r.eat();
    // The short circuit fixes the order of errors: an unknown text is reported before a missing
    // colon.
    if (!r.parse_string(text) || !lookup(r, table, text, index) || !r.object_colon()) {
        return false;
    }
    c = r.skip_whitespace();
    if (c < 0) {
        return r.fail_peek(message::eof_value);
    }
    if (c != 'n') {
        return r.fail_invalid_type(message::unit);
    }
    // The n was only peeked at; it is consumed here, and the rest of the word null must follow.
    r.eat();
    if (!r.parse_ident("ull")) {
        return false;
    }
    // Pairs with enter() above, once the null has been read.
    r.leave();
    c = r.skip_whitespace();
    if (c == '}') {
        r.eat();
        return true;
    }
    // Anything but a closing brace ends up here, so a comma introducing a second key is refused
    // too.
    return r.fail_here(c < 0 ? message::eof_object : message::expected_value);
}

// The counterpart of read_enum for an already parsed value. Here index is written only after all
// checks have passed.
bool read_enum_value(const Value& v, const EnumTable& table, std::size_t& index, ValueErrors& e) {
    if (v.is_string()) {
        auto found = enum_index(table, v.as_string());
        if (!found) {
            return e.fail(std::move(found.error()));
        }
        index = *found;
        return true;
    }
    if (!v.is_object()) {
        return e.fail(message::invalid_type(Found::of(v), message::string_or_map));
    }
    const Object& object = v.as_object();
    // Must come before begin() is dereferenced, as an empty object has no first member.
    if (object.size() != 1) {
        return e.fail(message::invalid_value(Found::map(), message::map_with_a_single_key));
    }
    const Member& only = *object.begin();
    auto found = enum_index(table, only.name());
    if (!found) {
        return e.fail(std::move(found.error()));
    }
    if (!only.value.is_null()) {
        return e.fail(message::invalid_type(Found::of(only.value), message::unit));
    }
    index = *found;
    return true;
}

}  // namespace json::detail

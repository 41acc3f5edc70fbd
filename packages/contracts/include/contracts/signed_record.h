// signed_record: how the records of signed documents are read — in the object form only. The
// JSON layer's records also take the array form (the fields in declaration order), which the
// shape of a signed document never admits; a signed record's codec refuses it, so that reading
// its text straight into the record accepts no document that the shape check would refuse.
//
//   template <> inline constexpr auto json::record<Chunk> =
//   json::Record{...}.refusing_unknown_keys(); template <> struct json::Codec<Chunk> :
//   contracts::ObjectFormCodec<Chunk> {};
#pragma once

#include <utility>

#include "json/codec.h"
#include "json/record.h"

namespace contracts {

// The record under another type, whose codec is the JSON layer's record codec of the same
// declaration; the record's own codec then only decides which forms reach it.
template <class T>
struct ObjectForm : T {};

template <class T>
struct ObjectFormCodec {
    using Declared = json::Codec<ObjectForm<T>>;

    static bool read(json::Reader& r, T& out) {
        const int c = r.skip_whitespace();
        if (c < 0) {
            return r.fail_peek(json::message::eof_value);
        }
        if (c != '{') {
            return r.fail_invalid_type(Declared::type_expectation());
        }
        ObjectForm<T> form{};
        if (!Declared::read(r, form)) {
            return false;
        }
        out = std::move(static_cast<T&>(form));
        return true;
    }

    static bool read_value(const json::Value& v, T& out, json::ValueErrors& e) {
        if (!v.is_object()) {
            return e.fail(
                json::message::invalid_type(json::Found::of(v), Declared::type_expectation()));
        }
        ObjectForm<T> form{};
        if (!Declared::read_value(v, form, e)) {
            return false;
        }
        out = std::move(static_cast<T&>(form));
        return true;
    }
};

}  // namespace contracts

template <class T>
inline constexpr auto json::record<contracts::ObjectForm<T>> = json::record<T>;

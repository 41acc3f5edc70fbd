// The shape check.
#include "contracts/shape.h"

#include <algorithm>

#include "contracts/encoding.h"

namespace contracts {
namespace {

// The pointer leads into the given vector and is valid only as long as that vector is unchanged;
// null means the key is not declared.
const Shape::Member* find_member(const std::vector<Shape::Member>& members, std::string_view key) {
    const auto it = std::find_if(members.begin(), members.end(),
                                 [&](const Shape::Member& m) { return m.key == key; });
    return it == members.end() ? nullptr : &*it;
}

bool check_object(const Shape& shape, const json::Object& object) {
    // Every key is declared, and every present value (null only for optional members) fits.
    std::size_t required_seen = 0;
    for (const json::Member& member : object) {
        // Required members are looked up first, so a key declared in both lists would count as
        // required and could not be null.
        if (const auto* r = find_member(shape.required(), member.name())) {
            if (!check_shape(r->shape, member.value)) {
                return false;
            }
            ++required_seen;
        } else if (const auto* o = find_member(shape.optional(), member.name())) {
            // Null stands for an absent optional member and skips its shape. A required member
            // gets no such exception.
            if (!member.value.is_null() && !check_shape(o->shape, member.value)) {
                return false;
            }
        } else {
            // One undeclared key refuses the whole object, whatever its value.
            return false;
        }
    }
    // Keys are unique in an object value, so counting the required ones seen is enough.
    return required_seen == shape.required().size();
}

}  // namespace

Shape::Shape(Kind kind) : kind_(kind) {}

Shape Shape::String() {
    return Shape(Kind::string);
}
Shape Shape::Bool() {
    return Shape(Kind::boolean);
}
Shape Shape::SafeInteger() {
    return Shape(Kind::safe_integer);
}

Shape Shape::Enum(std::vector<std::string> texts) {
    Shape s(Kind::enumeration);
    s.texts_ = std::move(texts);
    return s;
}

Shape Shape::Array(Shape element) {
    Shape s(Kind::array);
    // Kept in a container because a Shape cannot hold another Shape directly as a member.
    s.elements_.push_back(std::move(element));
    return s;
}

Shape Shape::Object(std::vector<Member> required) {
    // With no optional members, an object fits only if it has exactly the declared keys.
    return Object(std::move(required), {});
}

Shape Shape::Object(std::vector<Member> required, std::vector<Member> optional) {
    Shape s(Kind::object);
    s.required_ = std::move(required);
    s.optional_ = std::move(optional);
    return s;
}

// Recurses through check_object for members and through itself for array items. The depth follows
// the nesting of the shape, not that of the value, because a value is entered only where the shape
// describes its inside. In each case the type test comes before the matching as_ call.
bool check_shape(const Shape& shape, const json::Value& value) {
    switch (shape.kind()) {
        case Shape::Kind::string:
            return value.is_string();
        case Shape::Kind::boolean:
            return value.is_bool();
        case Shape::Kind::safe_integer:
            return encoding::is_safe_integer(value);
        case Shape::Kind::enumeration:
            return value.is_string() && std::find(shape.texts().begin(), shape.texts().end(),
                                                  value.as_string()) != shape.texts().end();
        case Shape::Kind::array:
            // all_of is true for no items, so an empty array fits whatever the element shape is.
            return value.is_array() && std::all_of(value.as_array().begin(), value.as_array().end(),
                                                   [&](const json::Value& item) {
                                                       return check_shape(shape.element(), item);
                                                   });
        case Shape::Kind::object:
            return value.is_object() && check_object(shape, value.as_object());
    }
    // A kind that no case above handles admits nothing.
    return false;
}

}  // namespace contracts

// Shape: the strict shape language every signed payload is checked against before it is read.
#pragma once

#include <string>
#include <vector>

#include "json/value.h"

namespace contracts {

struct ShapeMember;

// Which JSON values a document admits. No kind admits null; null stands for an absent
// optional member only.
class Shape {
  public:
    enum class Kind { string, boolean, safe_integer, enumeration, array, object };
    using Member = ShapeMember;

    // Defined out of line: a Shape's members need ShapeMember complete.
    static Shape String();
    static Shape Bool();
    static Shape SafeInteger();
    static Shape Enum(std::vector<std::string> texts);
    static Shape Array(Shape element);
    static Shape Object(std::vector<Member> required);
    static Shape Object(std::vector<Member> required, std::vector<Member> optional);

    Kind kind() const { return kind_; }
    const std::vector<std::string>& texts() const { return texts_; }
    const Shape& element() const { return elements_.front(); }
    const std::vector<Member>& required() const { return required_; }
    const std::vector<Member>& optional() const { return optional_; }

  private:
    explicit Shape(Kind kind);
    Kind kind_;
    std::vector<std::string> texts_;
    std::vector<Shape> elements_;  // the one element shape of an array
    std::vector<Member> required_;
    std::vector<Member> optional_;
};

// A key of an object shape and the shape of its value.
struct ShapeMember {
    std::string key;
    Shape shape;
};

// True when the shape admits the value; says nothing about where a refused value failed.
bool check_shape(const Shape& shape, const json::Value& value);

}  // namespace contracts

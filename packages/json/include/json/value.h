// json::Value: a parsed JSON document held as a compact tree.
//
// A value is 16 bytes. Short strings (up to 14 bytes) live inside the value; longer strings,
// arrays and objects own one exactly sized heap block each, so a large document costs about
// twice its text. Numbers keep their kind: unsigned 64-bit, negative 64-bit, or double.
// Objects hold each key once, ordered by the UTF-8 bytes of the keys; inserting a key that is
// present replaces its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace json {

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value;
struct Member;

namespace detail {

// One heap block of an array or object: counts followed by the elements.
template <class T>
struct Block {
    std::uint32_t size;
    std::uint32_t capacity;
    T* items() { return reinterpret_cast<T*>(this + 1); }
    const T* items() const { return reinterpret_cast<const T*>(this + 1); }
};

// The heap block of a long string: its length followed by the bytes.
struct Text {
    std::size_t size;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

}  // namespace detail

// A sequence of values, owned by an array value.
class Array {
  public:
    Array() = default;
    Array(Array&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Array& operator=(Array&& other) noexcept;
    Array(const Array& other);
    Array& operator=(const Array& other);
    ~Array();

    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    Value* begin();
    Value* end();
    const Value* begin() const;
    const Value* end() const;
    Value& operator[](std::size_t i);
    const Value& operator[](std::size_t i) const;

    void reserve(std::size_t n);
    void push_back(Value v);
    // Takes over the values of a span (moving them) into an exactly sized block.
    static Array from_moved(std::span<Value> items);

    bool operator==(const Array& other) const;

  private:
    void destroy();
    detail::Block<Value>* block_ = nullptr;
};

// Members ordered by key bytes, each key once.
class Object {
  public:
    Object() = default;
    Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Object& operator=(Object&& other) noexcept;
    Object(const Object& other);
    Object& operator=(const Object& other);
    ~Object();

    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    Member* begin();
    Member* end();
    const Member* begin() const;
    const Member* end() const;

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Inserts or replaces; keeps the key order.
    Value& insert_or_assign(std::string_view key, Value v);
    bool erase(std::string_view key);

    // Sorts members taken from a parser (later duplicates win) into an exactly sized block.
    static Object from_moved(std::span<Member> members);

    bool operator==(const Object& other) const;

  private:
    void destroy();
    void grow(std::size_t min_capacity);
    detail::Block<Member>* block_ = nullptr;
};

class Value {
  public:
    Value() noexcept : kind_(Kind::null) { payload_.u = 0; }
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : kind_(Kind::boolean) { payload_.u = b ? 1 : 0; }
    // Non-negative integers are unsigned; negative ones signed, as the reader classifies them.
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
        Value(I n)
    noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (n < 0) {
                kind_ = Kind::i64;
                payload_.i = n;
                return;
            }
        }
        kind_ = Kind::u64;
        payload_.u = static_cast<std::uint64_t>(n);
    }
    Value(double d) noexcept : kind_(Kind::f64) { payload_.d = d; }
    Value(std::string_view s);
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(Array a) noexcept;
    Value(Object o) noexcept;

    static Value negative(std::int64_t n) noexcept;  // n < 0

    Value(Value&& other) noexcept;
    Value& operator=(Value&& other) noexcept;
    Value(const Value& other);
    Value& operator=(const Value& other);
    ~Value();

    Kind kind() const { return kind_ == Kind_small_string ? Kind::string : kind_; }
    bool is_null() const { return kind_ == Kind::null; }
    bool is_bool() const { return kind_ == Kind::boolean; }
    bool is_number() const {
        return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::f64;
    }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind_ == Kind::array; }
    bool is_object() const { return kind_ == Kind::object; }

    // Accessors: the caller checks the kind first.
    bool as_bool() const { return payload_.u != 0; }
    std::uint64_t as_u64() const { return payload_.u; }
    std::int64_t as_i64() const { return payload_.i; }
    double as_f64() const { return payload_.d; }
    std::string_view as_string() const;
    const Array& as_array() const { return payload_.array; }
    Array& as_array() { return payload_.array; }
    const Object& as_object() const { return payload_.object; }
    Object& as_object() { return payload_.object; }

    // Object lookup; nullptr when this is no object or the key is absent.
    const Value* find(std::string_view key) const;

    bool operator==(const Value& other) const;

  private:
    // Strings of up to 14 bytes are stored inline behind this tag.
    static constexpr Kind Kind_small_string = static_cast<Kind>(0x80);
    static constexpr std::size_t small_capacity = 14;

    void destroy() noexcept;
    void move_from(Value& other) noexcept;
    // On a null value: becomes the string s.
    void store_string(std::string_view s);

    char* small_bytes() { return reinterpret_cast<char*>(this) + 2; }
    const char* small_bytes() const { return reinterpret_cast<const char*>(this) + 2; }

    // Layout: the kind, then either an inline string (its size and 14 bytes running over the
    // spare bytes and the payload) or the payload.
    Kind kind_;
    std::uint8_t small_size_ = 0;
    char spare_[6] = {};
    union Payload {
        std::uint64_t u;
        std::int64_t i;
        double d;
        detail::Text* text;
        Array array;
        Object object;
        Payload() : u(0) {}
        ~Payload() {}
    } payload_;
};

static_assert(sizeof(Value) == 16);

struct Member {
    Value key;  // always a string
    Value value;
    std::string_view name() const { return key.as_string(); }
    bool operator==(const Member& other) const = default;
};

inline Value& Array::operator[](std::size_t i) {
    return begin()[i];
}
inline const Value& Array::operator[](std::size_t i) const {
    return begin()[i];
}

}  // namespace json

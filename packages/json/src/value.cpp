// Storage of json::Value: exactly sized heap blocks for long strings, arrays and objects.
#include "json/value.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace json {

namespace {

// Keeps JSON values in memory: numbers and short strings sit inside a Value, while a long string,
// array or object owns a heap block reached through payload_. Array and Object share the block
// helpers, in which size counts the constructed items and a null block means empty. An Object's
// members stay sorted by key without duplicates; find, insert_or_assign and erase need that for
// binary search, and equality for comparing members pairwise. A Value's kind_ tells which part of
// payload_ is alive, so destroy() and move_from() both reset it to null.
template <class T>
detail::Block<T>* allocate_block(std::size_t capacity) {
    // Counts are 32-bit: more elements than that would need far more memory than exists.
    if (capacity > UINT32_MAX) {
        throw std::bad_alloc();
    }
    // Header and items share one allocation. The items stay raw memory, so callers construct them
    // with placement new and then raise size.
    std::size_t bytes = sizeof(detail::Block<T>) + capacity * sizeof(T);
    auto* block = static_cast<detail::Block<T>*>(::operator new(bytes));
    block->size = 0;
    block->capacity = static_cast<std::uint32_t>(capacity);
    return block;
}

template <class T>
void free_block(detail::Block<T>* block) noexcept {
    if (!block) {
        return;
    }
    // Destroys just the first size items; the slots from there up to capacity were never
    // constructed.
    std::destroy_n(block->items(), block->size);
    ::operator delete(block);
}

template <class T>
detail::Block<T>* copy_block(const detail::Block<T>* source) {
    // An empty source gives no block at all, even if it had spare capacity; otherwise the copy is
    // allocated for size items, not for the source's capacity.
    if (!source || source->size == 0) {
        return nullptr;
    }
    auto* block = allocate_block<T>(source->size);
    for (std::size_t i = 0; i < source->size; ++i) {
        new (block->items() + i) T(source->items()[i]);
        block->size = static_cast<std::uint32_t>(i + 1);
    }
    return block;
}

// Moves the items into a block of twice the capacity (at least min_capacity).
template <class T>
detail::Block<T>* grown(detail::Block<T>* block, std::size_t min_capacity) {
    std::size_t old_capacity = block ? block->capacity : 0;
    // A full block of 4 that needs 5 gets max(5, 8, 4) = 8; with no block yet, a request for 1
    // gets 4.
    std::size_t capacity = std::max({min_capacity, old_capacity * 2, std::size_t{4}});
    // Doubling stops at the 32-bit limit, so 3,000,000,000 becomes 4,294,967,295 rather than
    // 6,000,000,000. A min_capacity above the limit is kept as it is, and allocate_block then
    // throws.
    capacity = std::max(min_capacity, std::min<std::size_t>(capacity, UINT32_MAX));
    auto* bigger = allocate_block<T>(capacity);
    if (block) {
        for (std::size_t i = 0; i < block->size; ++i) {
            new (bigger->items() + i) T(std::move(block->items()[i]));
        }
        bigger->size = block->size;
        // The moved-from items still count in the old size, so they are destroyed here along with
        // their block.
        free_block(block);
    }
    return bigger;
}

bool key_less(const Member& a, const Member& b) {
    return a.name() < b.name();
}

}  // namespace

// ---- Array ----

Array& Array::operator=(Array&& other) noexcept {
    if (this != &other) {
        destroy();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

Array::Array(const Array& other) : block_(copy_block(other.block_)) {}

Array& Array::operator=(const Array& other) {
    if (this != &other) {
        // The copy is finished before *this changes, so running out of memory while copying leaves
        // the old contents in place.
        Array copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Array::~Array() {
    destroy();
}

void Array::destroy() {
    free_block(block_);
    block_ = nullptr;
}

Value* Array::begin() {
    return block_ ? block_->items() : nullptr;
}
Value* Array::end() {
    return block_ ? block_->items() + block_->size : nullptr;
}
const Value* Array::begin() const {
    return block_ ? block_->items() : nullptr;
}
const Value* Array::end() const {
    return block_ ? block_->items() + block_->size : nullptr;
}

// Never shrinks. Growth still at least doubles: reserve(9) on a capacity of 8 gives 16.
void Array::reserve(std::size_t n) {
    if (n > (block_ ? block_->capacity : 0)) {
        block_ = grown(block_, n);
    }
}

// Taking v by value lets a caller append a copy of one of the array's own elements: the copy
// exists before grown() frees the old block.
void Array::push_back(Value v) {
    if (!block_ || block_->size == block_->capacity) {
        block_ = grown(block_, size() + 1);
    }
    new (block_->items() + block_->size) Value(std::move(v));
    ++block_->size;
}

// Allocates once, for exactly items.size() elements. The caller's items are left as null values
// and remain the caller's to destroy.
Array Array::from_moved(std::span<Value> items) {
    Array array;
    if (items.empty()) {
        return array;
    }
    array.block_ = allocate_block<Value>(items.size());
    for (auto& item : items) {
        new (array.block_->items() + array.block_->size) Value(std::move(item));
        ++array.block_->size;
    }
    return array;
}

bool Array::operator==(const Array& other) const {
    // The four-iterator form also compares lengths. Without a block both ends are null, so such an
    // array equals one whose block has size 0.
    return std::equal(begin(), end(), other.begin(), other.end());
}

// ---- Object ----

Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        destroy();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

Object::Object(const Object& other) : block_(copy_block(other.block_)) {}

Object& Object::operator=(const Object& other) {
    if (this != &other) {
        Object copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Object::~Object() {
    destroy();
}

void Object::destroy() {
    free_block(block_);
    block_ = nullptr;
}

Member* Object::begin() {
    return block_ ? block_->items() : nullptr;
}
Member* Object::end() {
    return block_ ? block_->items() + block_->size : nullptr;
}
const Member* Object::begin() const {
    return block_ ? block_->items() : nullptr;
}
const Member* Object::end() const {
    return block_ ? block_->items() + block_->size : nullptr;
}

const Value* Object::find(std::string_view key) const {
    // Binary search for the first key not less than the wanted one, in byte order. That may be a
    // larger key or the end, hence the second check. An empty object yields null for both ends and
    // finds nothing.
    auto it = std::lower_bound(begin(), end(), key,
                               [](const Member& m, std::string_view k) { return m.name() < k; });
    return it != end() && it->name() == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// Replaces the value of an existing key, or opens a gap at the sorted position for a new one. The
// returned reference points into the block, so a later insert or erase may invalidate it.
Value& Object::insert_or_assign(std::string_view key, Value v) {
    auto position = std::lower_bound(
        begin(), end(), key, [](const Member& m, std::string_view k) { return m.name() < k; });
    if (position != end() && position->name() == key) {
        position->value = std::move(v);
        return position->value;
    }
    // Remembered as an index because grown() frees the block that position points into.
    std::size_t index = static_cast<std::size_t>(position - begin());
    if (!block_ || block_->size == block_->capacity) {
        block_ = grown(block_, size() + 1);
    }
    Member* items = block_->items();
    std::size_t n = block_->size;
    if (index == n) {
        new (items + n) Member{Value(key), std::move(v)};
    } else {
        // Slot n is raw memory and needs construction, while the slots below it hold live members
        // and are assigned. Inserting b into a, c, d (n = 3, index = 1) constructs d in slot 3,
        // moves c to slot 2 and assigns b to slot 1.
        new (items + n) Member(std::move(items[n - 1]));
        for (std::size_t i = n - 1; i > index; --i) {
            items[i] = std::move(items[i - 1]);
        }
        items[index] = Member{Value(key), std::move(v)};
    }
    ++block_->size;
    return items[index].value;
}

bool Object::erase(std::string_view key) {
    auto position = std::lower_bound(
        begin(), end(), key, [](const Member& m, std::string_view k) { return m.name() < k; });
    if (position == end() || position->name() != key) {
        return false;
    }
    // Closes the gap by moving later members down one slot, which leaves a moved-from member at
    // the end to destroy. For the last member nothing moves and it is destroyed itself. Capacity
    // stays as it was.
    std::move(position + 1, end(), position);
    std::destroy_at(end() - 1);
    --block_->size;
    return true;
}

Object Object::from_moved(std::span<Member> members) {
    Object object;
    if (members.empty()) {
        return object;
    }
    // Stable, so among equal keys the later member stays last and wins below.
    if (!std::is_sorted(members.begin(), members.end(), key_less)) {
        std::stable_sort(members.begin(), members.end(), key_less);
    }
    // Sized for the case without duplicates; each one dropped below leaves a spare slot.
    object.block_ = allocate_block<Member>(members.size());
    Member* out = object.block_->items();
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Looks ahead before anything is moved out of the pair, so both names are still readable.
        // From a=1, a=2, b=3 the first member is skipped and a=2, b=3 remain.
        bool replaced_by_next =
            i + 1 < members.size() && members[i + 1].name() == members[i].name();
        if (replaced_by_next) {
            continue;
        }
        new (out + object.block_->size) Member(std::move(members[i]));
        ++object.block_->size;
    }
    return object;
}

bool Object::operator==(const Object& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
}

// ---- Value ----

Value::Value(std::string_view s) {
    store_string(s);
}

void Value::store_string(std::string_view s) {
    if (s.size() <= small_capacity) {
        kind_ = Kind_small_string;
        small_size_ = static_cast<std::uint8_t>(s.size());
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!s.empty()) {
            std::memcpy(small_bytes(), s.data(), s.size());
        }
        return;
    }
    kind_ = Kind::string;
    // The length is stored in front of the bytes and no terminating zero is added, so text may
    // contain zero bytes.
    auto* text = static_cast<detail::Text*>(::operator new(sizeof(detail::Text) + s.size()));
    text->size = s.size();
    std::memcpy(text->bytes(), s.data(), s.size());
    payload_.text = text;
}

Value::Value(Array a) noexcept : kind_(Kind::array) {
    // Constructed in place inside payload_, which is why destroy() and move_from() call the
    // destructor explicitly.
    new (&payload_.array) Array(std::move(a));
}

Value::Value(Object o) noexcept : kind_(Kind::object) {
    new (&payload_.object) Object(std::move(o));
}

// Does not check the sign. Equality compares kinds first, so a non-negative n stored here would
// differ from the same number held as u64.
Value Value::negative(std::int64_t n) noexcept {
    Value v;
    v.kind_ = Kind::i64;
    v.payload_.i = n;
    return v;
}

// Leaves a null value behind, so calling it again does nothing. Kinds without a heap block, small
// strings among them, need just the reset.
void Value::destroy() noexcept {
    switch (kind_) {
        case Kind::string:
            ::operator delete(payload_.text);
            break;
        case Kind::array:
            payload_.array.~Array();
            break;
        case Kind::object:
            payload_.object.~Object();
            break;
        default:
            break;
    }
    kind_ = Kind::null;
    payload_.u = 0;
}

// Expects *this to own nothing, since the old kind_ and payload_ are overwritten without being
// freed.
void Value::move_from(Value& other) noexcept {
    kind_ = other.kind_;
    small_size_ = other.small_size_;
    // A small string is carried by small_size_, spare_ and payload_ together, so all three have to
    // travel.
    std::memcpy(spare_, other.spare_, sizeof spare_);
    switch (kind_) {
        case Kind::array:
            new (&payload_.array) Array(std::move(other.payload_.array));
            other.payload_.array.~Array();
            break;
        case Kind::object:
            new (&payload_.object) Object(std::move(other.payload_.object));
            other.payload_.object.~Object();
            break;
        default:
            // For a long string this takes over the text pointer; turning other into null below
            // keeps the text from being deleted twice.
            payload_.u = other.payload_.u;
            break;
    }
    other.kind_ = Kind::null;
    other.payload_.u = 0;
}

Value::Value(Value&& other) noexcept {
    move_from(other);
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        destroy();
        move_from(other);
    }
    return *this;
}

Value::Value(const Value& other) : kind_(Kind::null) {
    switch (other.kind_) {
        case Kind::string:
            store_string(other.as_string());
            break;
        case Kind::array:
            kind_ = Kind::array;
            new (&payload_.array) Array(other.payload_.array);
            break;
        case Kind::object:
            kind_ = Kind::object;
            new (&payload_.object) Object(other.payload_.object);
            break;
        default:
            kind_ = other.kind_;
            small_size_ = other.small_size_;
            std::memcpy(spare_, other.spare_, sizeof spare_);
            payload_.u = other.payload_.u;
            break;
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copying first also makes it possible to assign a value from one of its own elements,
        // which would otherwise be destroyed before it was read.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value::~Value() {
    destroy();
}

// The view points into this value or its text block, so it must not outlive the value or a change
// to it. Other kinds give an empty view, the same as an empty string.
std::string_view Value::as_string() const {
    if (kind_ == Kind_small_string) {
        return {small_bytes(), small_size_};
    }
    if (kind_ == Kind::string) {
        return {payload_.text->bytes(), payload_.text->size};
    }
    return {};
}

const Value* Value::find(std::string_view key) const {
    return kind_ == Kind::object ? payload_.object.find(key) : nullptr;
}

bool Value::operator==(const Value& other) const {
    // Numbers of different kinds are unequal, so u64 1 does not equal f64 1.0.
    if (kind() != other.kind()) {
        return false;
    }
    switch (kind()) {
        case Kind::null:
            return true;
        case Kind::boolean:
        case Kind::u64:
        case Kind::i64:
            return payload_.u == other.payload_.u;
        case Kind::f64:
            // Compared as doubles, not as bits: 0.0 equals -0.0, and NaN does not equal itself.
            return payload_.d == other.payload_.d;
        case Kind::string:
            return as_string() == other.as_string();
        case Kind::array:
            return payload_.array == other.payload_.array;
        case Kind::object:
            return payload_.object == other.payload_.object;
    }
    return false;
}

}  // namespace json

// The generated Unicode tables (src/generated/unicode_tables.cpp), each sorted by code point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unicode::tables {

struct CombiningClassRange {
    char32_t first;
    char32_t last;
    std::uint8_t combining_class;
};

enum class QuickCheck : std::uint8_t { no, maybe };

struct QuickCheckRange {
    char32_t first;
    char32_t last;
    QuickCheck value;
};

// A canonical decomposition into one or two code points (`second` 0 for one).
struct Decomposition {
    char32_t code_point;
    char32_t first;
    char32_t second;
};

// A primary composite, sorted by (first, second).
struct Composition {
    char32_t first;
    char32_t second;
    char32_t composite;
};

// A full upper-case mapping of one to three code points, unused places 0.
struct UpperMapping {
    char32_t code_point;
    char32_t upper[3];
};

extern const char* const unicode_version;
extern const CombiningClassRange combining_classes[];
extern const std::size_t combining_class_count;
extern const QuickCheckRange nfc_quick_check[];
extern const std::size_t nfc_quick_check_count;
extern const Decomposition decompositions[];
extern const std::size_t decomposition_count;
extern const Composition compositions[];
extern const std::size_t composition_count;
extern const UpperMapping upper_mappings[];
extern const std::size_t upper_mapping_count;

}  // namespace unicode::tables

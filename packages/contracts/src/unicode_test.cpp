/*
 * Checks the Unicode functions against a data file, against each other and against short lists
 * written by hand. The file supplies expected NFC texts, while the sweep over single characters
 * needs none, because it only asks whether is_nfc and to_nfc agree. The lists cover malformed
 * UTF-8 and upper-casing, including mappings that lengthen the text. The tests share no state and
 * can run in any order.
 */
#include "contracts/unicode.h"

#include <gtest/gtest.h>

#include <sstream>

#include "contracts/fixtures.h"

namespace {

std::string utf8_of_hex(const std::string& hex_list) {
    std::istringstream in(hex_list);
    std::string out;
    std::string item;
    while (in >> item) {
        unicode::append_utf8(out, static_cast<char32_t>(std::stoul(item, nullptr, 16)));
    }
    return out;
}

TEST(Unicode, DataIsRecentEnough) {
    // stoi reads just the leading digits, so a text like "16.0.0" counts as 16.
    EXPECT_GE(std::stoi(std::string(unicode::data_version())), 16);
}

// Every case of the Unicode normalisation test file: NFC of the source, and the check on the
// source and on its NFC.
TEST(Unicode, NormalizationTestCases) {
    std::istringstream lines(contracts::testing::read_testdata("unicode/nfc_cases.txt"));
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto semicolon = line.find(';');
        const std::string source = utf8_of_hex(line.substr(0, semicolon));
        const std::string nfc = utf8_of_hex(line.substr(semicolon + 1));
        EXPECT_EQ(unicode::to_nfc(source), nfc) << line;
        EXPECT_TRUE(unicode::is_nfc(nfc)) << line;
        EXPECT_EQ(unicode::is_nfc(source), source == nfc) << line;
        ++cases;
    }
    // Without this, an empty or cut-off data file would let the loop pass with little or nothing
    // checked.
    EXPECT_GT(cases, 3000);
}

// Each scalar value of the planes that hold characters with normalisation data: the quick
// check and the full normalisation agree.
TEST(Unicode, EverySingleCharacterAgreesWithNormalization) {
    for (char32_t cp = 0; cp <= 0x3FFFF; ++cp) {
        // Surrogates are not scalar values and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        std::string text;
        unicode::append_utf8(text, cp);
        ASSERT_EQ(unicode::is_nfc(text), unicode::to_nfc(text) == text)
            << std::hex << static_cast<std::uint32_t>(cp);
    }
}

TEST(Unicode, InvalidUtf8IsNeverNfc) {
    // In order: a cut-off sequence, an overlong form, a surrogate, a value above U+10FFFF, an
    // impossible byte and a lone continuation byte.
    for (const char* bad :
         {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF", "\x80"}) {
        EXPECT_FALSE(unicode::is_nfc(bad)) << bad;
        EXPECT_FALSE(unicode::to_nfc(bad));
    }
}

TEST(Unicode, FullUpperCase) {
    // The literal with \xFF is split because a following b or B would be read as another hex digit
    // of the escape.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"game/data.pak", "GAME/DATA.PAK"},
        {"stra\u00DFe", "STRASSE"},
        {"\u03C3\u03C2\u03A3", "\u03A3\u03A3\u03A3"},
        {"\uFB03", "FFI"},
        {"\u0149", "\u02BCN"},
        {"\u0390", "\u0399\u0308\u0301"},
        {"\u1F80", "\u1F08\u0399"},
        {"\u00E9t\u00E9", "\u00C9T\u00C9"},
        {"\u0131i", "II"},
        {"\u4E2D\u6587", "\u4E2D\u6587"},
        {"a\xFF"
         "b",
         "A\xFF"
         "B"},
    };
    for (const auto& [text, upper] : cases) {
        EXPECT_EQ(unicode::to_upper_full(text), upper) << text;
    }
}

}  // namespace

/*
 * Checks the relative path rules through tables of paths and the code expected for each. One table
 * runs the full validation and so fixes the order of the rules as well as the rules themselves;
 * the other calls the reserved name check alone, which reaches names that an earlier rule would
 * have refused.
 */
#include "contracts/paths.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
    std::string path;
    std::string code;  // empty when accepted
};

// For 4096 the result has 40 full segments and 39 slashes, 4039 bytes, then a slash and a last
// segment of 56.
std::string segments_of(std::size_t total, char fill) {
    // Segments of 100 bytes joined by "/", cut to exactly `total` bytes.
    std::string out;
    while (out.size() < total) {
        if (!out.empty()) {
            out += '/';
        }
        // The subtraction cannot wrap, since a slash is added only while the text is shorter than
        // the total.
        out += std::string(std::min<std::size_t>(100, total - out.size()), fill);
    }
    return out;
}

// Every rule in its order, with the cases that tell neighbouring rules apart.
TEST(Paths, RulesInOrder) {
    // Many paths break two rules, and the code shows which is tested first: "/C:" is absolute
    // before it is anything else, and "C:<" is a drive letter before an invalid character. Lengths
    // are tried on both sides of the limit, 4096 and 4097 bytes for a path, 255 and 256 for a
    // segment. Between segments the leftmost fault wins, so "CON/./x" is reserved and "a/./con" is
    // a dot segment.
    const std::vector<PathCase> cases{
        {"", "path-empty"},
        {"game/bin/run.sh", ""},
        {segments_of(4096, 'a'), ""},
        {segments_of(4097, 'a'), "path-too-long"},
        {"/" + segments_of(4096, '.'), "path-too-long"},
        {"/a", "path-absolute"},
        {"/C:", "path-absolute"},
        {"a\\..\\b", "path-backslash"},
        {"a/../b\\c", "path-backslash"},
        {"a\tb", "path-control-char"},
        {"a\nb", "path-control-char"},
        {"a\x7F", "path-control-char"},
        {"a\u0085b", "path-control-char"},
        {"a\u009F", "path-control-char"},
        {"C:\x01", "path-control-char"},
        {"a\u00A0b", ""},
        {"C:game", "path-drive-letter"},
        {"c:", "path-drive-letter"},
        {"z:/x", "path-drive-letter"},
        {"C:<", "path-drive-letter"},
        {"1:x", "path-invalid-char"},
        {"ab:c", "path-invalid-char"},
        {"a<b", "path-invalid-char"},
        {"a>b", "path-invalid-char"},
        {"a\"b", "path-invalid-char"},
        {"a|b", "path-invalid-char"},
        {"a?b", "path-invalid-char"},
        {"a*b/..", "path-invalid-char"},
        {"caf\x65\u0301", "path-not-nfc"},
        {"caf\u00E9", ""},
        {"a/\xFF", "path-not-nfc"},
        {"a/\xC0\xAF", "path-not-nfc"},
        {"./a", "path-dot-segment"},
        {"a/.", "path-dot-segment"},
        {"a/../b", "path-dotdot"},
        {"..", "path-dotdot"},
        {"a//b", "path-empty-segment"},
        {"a/", "path-empty-segment"},
        {"a/" + std::string(256, 'x'), "path-segment-too-long"},
        {"a/" + std::string(255, 'x'), ""},
        {"a./b", "path-trailing-dot-space"},
        {"a /b", "path-trailing-dot-space"},
        {"...", "path-trailing-dot-space"},
        {" ", "path-trailing-dot-space"},
        {"com1.", "path-trailing-dot-space"},
        {"con", "path-reserved-name"},
        {"CON.txt", "path-reserved-name"},
        {"Com1.log", "path-reserved-name"},
        {"nul .txt", "path-reserved-name"},
        {"lpt\u00B9", "path-reserved-name"},
        {"COM\u00B3.x", "path-reserved-name"},
        {"sub/aux.dat", "path-reserved-name"},
        {"conin$", "path-reserved-name"},
        {"CONOUT$.log", "path-reserved-name"},
        {"console", ""},
        {"com10", ""},
        {".con", ""},
        {" con", ""},
        {"com\u2074", ""},
        {"CON/./x", "path-reserved-name"},
        {"a/./con", "path-dot-segment"},
    };
    for (const auto& c : cases) {
        const auto code = paths::validate_relative_path(c.path);
        // An accepted path gives no code, which becomes the empty text used in the table.
        EXPECT_EQ(code.value_or(""), c.code) << "path: " << c.path;
    }
}

TEST(Paths, ReservedNames) {
    // Covers mixed letter case, superscript digits, blanks after the name and several extensions.
    // "nul  " would get path-trailing-dot-space from the full validation.
    for (const char* name :
         {"CON", "prn", "Aux", "NUL", "CONIN$", "conout$", "COM0", "com9", "LPT0", "lpt9",
          "COM\u00B9", "com\u00B2", "LPT\u00B3", "nul  ", "aux.tar.gz"}) {
        EXPECT_TRUE(paths::is_reserved_name(name)) << name;
    }
    // Near misses: "conin$$" has exactly 7 bytes, so it passes the length limit and is turned down
    // only by the lookup, while ".aux" has an empty stem.
    for (const char* name :
         {"", ".", ".aux", "CONIN", "COM", "LPT10", "\u00B9COM", "c\u00F6n", "conin$$"}) {
        EXPECT_FALSE(paths::is_reserved_name(name)) << name;
    }
}

}  // namespace

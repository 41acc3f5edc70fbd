/*
 * Checks the rows behind the error code page, then the page itself. The first test walks the real
 * rows from sources() and wants well-formed codes, filled-in texts and no repeats within a source.
 * The second gives render_page two small made-up sources, so its expected table does not change
 * when real rows do.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "base/error_row.h"
#include "page.h"
#include "sources.h"

namespace error_codes {
namespace {

// kebab-case: lower-case words of letters and digits joined by single hyphens.
bool is_kebab(std::string_view code) {
    if (code.empty() || code.front() == '-' || code.back() == '-') {
        return false;
    }
    // Zero counts as "not a hyphen". "http-404" passes, while "a--b" fails at its second hyphen.
    char previous = 0;
    for (const char c : code) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!word && !(c == '-' && previous != '-')) {
            return false;
        }
        previous = c;
    }
    return true;
}

TEST(ErrorCodes, EveryRowIsComplete) {
    for (const auto& source : sources()) {
        // Starts afresh for each source: another source may repeat a kind and code, and one kind
        // may have several codes.
        std::set<std::pair<std::string_view, std::string_view>> seen;
        for (const auto& row : source.rows) {
            const std::string where = std::string(source.type) + " " + std::string(row.kind);
            // A code made from data keeps the text around its holes kebab-case.
            const std::string bare = base::fill(row.code, {"x", "x", "x"});
            // "http-{status}" is tested as "http-x", since braces would fail is_kebab.
            EXPECT_TRUE(is_kebab(bare)) << where << ": " << row.code;
            EXPECT_FALSE(row.kind.empty()) << where;
            EXPECT_FALSE(row.sentence.empty()) << where;
            EXPECT_TRUE(seen.emplace(row.kind, row.code).second) << where << " twice";
        }
    }
}

TEST(ErrorCodes, PageListsEveryRowSortedByCode) {
    // Rows and sources are given out of order, so the expected table comes only from sorting. The
    // two "alpha" rows are settled by source name.
    constexpr base::ErrorRow first[] = {
        {"zeta", "Zeta", "last of all"},
        {"alpha", "Alpha", "a | pipe"},
    };
    constexpr base::ErrorRow second[] = {
        {"alpha", "other", "same code, another type"},
        {"http-{status}", "refused", "answered {status}"},
    };
    const base::ErrorSource sources[] = {{"b::First", first}, {"a::Second", second}};
    const std::string page = render_page(sources);

    const std::string table =
        "| code | sentence | kind | source |\n|---|---|---|---|\n"
        "| `alpha` | same code, another type | `other` | `a::Second` |\n"
        "| `alpha` | a \\| pipe | `Alpha` | `b::First` |\n"
        "| `http-{status}` | answered {status} | `refused` | `a::Second` |\n"
        "| `zeta` | last of all | `Zeta` | `b::First` |\n";
    // Keeps the unsigned subtraction below from wrapping round on a short page.
    ASSERT_GE(page.size(), table.size());
    EXPECT_EQ(page.substr(page.size() - table.size()), table);
    // "alpha" counts once among the distinct codes.
    EXPECT_NE(page.find("4 rows from 2 error types and failure lists; 3 distinct codes."),
              std::string::npos);
}

}  // namespace
}  // namespace error_codes

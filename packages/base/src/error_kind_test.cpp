/*
 * Defines a small error type with two kinds, one empty and one carrying a status, and checks how
 * ErrorKind tells them apart, compares them and finds their rows.
 */
#include "base/error_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Variant and rows must keep the same order, because row() picks by the variant's index: Refused
// is 1 in both. Each kind needs its own equality for errors to be comparable.
struct SampleKinds {
    struct Missing {
        bool operator==(const Missing&) const = default;
    };
    struct Refused {
        int status = 0;
        bool operator==(const Refused&) const = default;
    };
    using Variant = std::variant<Missing, Refused>;
    static constexpr ErrorRow rows[] = {
        {"missing", "Missing", "It is missing."},
        {"refused", "Refused", "The server refused ({status})."},
    };
};

class SampleError : public ErrorKind<SampleKinds> {
  public:
    using ErrorKind::ErrorKind;
    // Each kind needs a lambda that accepts it, so a kind added without one stops this from
    // compiling.
    std::string code() const {
        return visit([](const Missing&) { return "missing"; },
                     [](const Refused&) { return "refused"; });
    }
    bool operator==(const SampleError&) const = default;
};

TEST(ErrorKind, TellsItsKindAndData) {
    // A kind alone converts implicitly to the error, while the next line constructs it explicitly.
    const SampleError missing = SampleError::Missing{};
    const SampleError refused(SampleError::Refused{403});

    EXPECT_TRUE(missing.is<SampleError::Missing>());
    EXPECT_FALSE(missing.is<SampleError::Refused>());
    EXPECT_EQ(missing.get_if<SampleError::Refused>(), nullptr);
    ASSERT_NE(refused.get_if<SampleError::Refused>(), nullptr);
    EXPECT_EQ(refused.get_if<SampleError::Refused>()->status, 403);
    EXPECT_EQ(refused.kind().index(), 1u);
    EXPECT_EQ(missing.code(), "missing");
    EXPECT_EQ(refused.code(), "refused");

    EXPECT_EQ(refused, SampleError(SampleError::Refused{403}));
    EXPECT_NE(refused, SampleError(SampleError::Refused{404}));
    EXPECT_NE(refused, missing);
}

TEST(ErrorKind, FindsTheRowOfItsKind) {
    const SampleError missing = SampleError::Missing{};
    const SampleError refused(SampleError::Refused{403});
    // Comparing addresses shows that row() returns the table's own entry, not an equal copy.
    EXPECT_EQ(&missing.row(), &SampleKinds::rows[0]);
    EXPECT_EQ(&refused.row(), &SampleKinds::rows[1]);
    EXPECT_EQ(fill(refused.row().sentence,
                   {std::to_string(refused.get_if<SampleError::Refused>()->status)}),
              "The server refused (403).");
}

}  // namespace
}  // namespace base

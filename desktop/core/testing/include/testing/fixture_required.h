// For GoogleTest cases whose fixture may not start here (a FUSE or loop mount, a tmpfs, a
// keychain, a browser): where it can't, such a case is skipped, except where the environment
// variable CI is set and not empty. There it fails, so that a check cannot pass without running
// the tests it is meant to run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace core::testing {

// Whether a fixture that can't start is a failure: CI is set and not empty.
inline bool fixture_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace core::testing

// Ends the calling function (a case or its SetUp) because its fixture can't start, saying `why`:
// skipped, or failed where CI is set.
#define TOVRIN_FIXTURE_UNAVAILABLE(why)                                      \
    do {                                                                     \
        if (::core::testing::fixture_required()) {                           \
            GTEST_FAIL() << "CI is set, so this test may not skip: " << why; \
        }                                                                    \
        GTEST_SKIP() << why;                                                 \
    } while (false)

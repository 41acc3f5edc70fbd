// For GoogleTest cases that need the reference server (tools/refserver, run by node): where it
// is not there such a case is skipped, except where the environment variable CI is set and not
// empty. There a missing server fails the case, so that a check cannot pass without running
// the tests it is meant to run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace core::testing {

// Whether a missing reference server is a failure: CI is set and not empty.
inline bool refserver_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace core::testing

// Ends the calling function (a case or its SetUp) because the reference server is missing,
// saying `why`: skipped, or failed where CI is set.
#define TOVRIN_REFSERVER_UNAVAILABLE(why)                                      \
    do {                                                                       \
        if (::core::testing::refserver_required()) {                           \
            GTEST_FAIL() << "CI is set, so this test may not skip: " << (why); \
        }                                                                      \
        GTEST_SKIP() << (why);                                                 \
    } while (false)

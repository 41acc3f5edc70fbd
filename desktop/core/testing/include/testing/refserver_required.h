// For GoogleTest cases that need the reference server (tools/refserver, run by node): skipped
// where it is not there, failed where CI is set (fixture_required.h).
#pragma once

#include "testing/fixture_required.h"

namespace core::testing {

inline bool refserver_required() {
    return fixture_required();
}

}  // namespace core::testing

#define TOVRIN_REFSERVER_UNAVAILABLE(why) TOVRIN_FIXTURE_UNAVAILABLE(why)

// Shortest round-trip text of a double, in the two layouts the JSON layer uses.
#pragma once

#include <string>

namespace json {

// Digits written out in full, never with an exponent: 1000, 0.0000001, -0.
std::string format_positional(double d);

// The form written into JSON text: positional for moderate magnitudes (with ".0" for whole
// numbers), exponent form beyond them (1e16, 1.5e-7). Non-finite values have no JSON form.
std::string format_json_double(double d);

}  // namespace json

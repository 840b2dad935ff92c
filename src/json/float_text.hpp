#pragma once
// Text of a double as Python's repr() writes it, which is also what its json
// module emits. Digests and cache keys compare these texts byte for byte.

#include <string>

namespace vesk::json {

// Appends the shortest text that reads back as `value`, always with a "." or
// an exponent: "1.0", "0.1", "1e-05", "1e+16", "-0.0". Fixed notation is used
// while the decimal exponent lies in [-4, 16), as Python does. NaN and the
// infinities become "NaN", "Infinity" and "-Infinity".
void append_python_float(std::string& out, double value);

[[nodiscard]] std::string python_float(double value);

// Appends the JSON number of `value`: python_float's text for a finite value.
// JSON has no word for the others, and what is written here must read back
// anywhere: the infinities are written as the largest finite double of their
// sign (what the parser reads for a number past the double range), NaN as
// null.
void append_json_float(std::string& out, double value);

}  // namespace vesk::json

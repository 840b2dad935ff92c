#pragma once
// The program's one JSON text layer: every answer, cache value and digest input
// is written here, so the text is the same wherever it is produced.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// Raised for text that is not JSON; the message says where parsing stopped.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options of the Python-compatible writer (the text `json.dumps` produces).
struct PythonStyle {
  bool sort_keys = false;
  bool ensure_ascii = true;
  std::optional<int> indent;  // none: one line with ", " and ": " separators
};

// Compact text for answers: no spaces, UTF-8 kept, floats in the shortest
// round-trip form with a fraction or exponent ("1.0", "1e-05").
[[nodiscard]] std::string dump(const Value& value);

// The exact text Python's json.dumps gives for the same value and options.
[[nodiscard]] std::string dump_python(const Value& value, const PythonStyle& style = {});

// Parses one JSON document; throws ParseError on bad input.
[[nodiscard]] Value parse(std::string_view text);

}  // namespace vesk::json

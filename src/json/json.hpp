#pragma once
// The program's one JSON text layer: every answer, cache value and digest input
// is written here, so the text is the same wherever it is produced.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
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

// Text written by every form below:
// - doubles as Python's repr() writes them ("1.0", "1e-05"); JSON has no
//   number for NaN and the infinities (Python's "NaN" and "Infinity" are not
//   JSON, and no standard reader takes them), so NaN is written as null and an
//   infinity as the largest finite double of its sign, which is also what
//   `parse` reads for a number past the double range: every text written here
//   is standard JSON that reads back;
// - strings with '"', '\\' and control characters escaped, "/" left alone;
//   a byte sequence that is not UTF-8 is written as U+FFFD, so the output is
//   always valid UTF-8.

// Compact text for answers: no spaces, UTF-8 kept, keys in their stored order.
[[nodiscard]] std::string dump(const Value& value);

// The same text, appended to `out`.
void append_dump(std::string& out, const Value& value);

// Appends the string literal whose text is dump(value), what append_dump(out,
// Value(dump(value))) gives, writing the text once and never holding it whole.
void append_dump_quoted(std::string& out, const Value& value);
// The same for compact text already written (dump's): appends its literal's
// text, the quotes around it left to the caller.
void append_compact_as_string_text(std::string& out, std::string_view compact);

// How long the string literal dump writes for `text` is, its quotes included: what
// the text costs in an answer, escapes and replaced ill-formed bytes counted.
[[nodiscard]] std::size_t string_literal_size(std::string_view text) noexcept;

// How long dump(value) is, and the literal append_dump_quoted writes for it (its
// quotes included): room to reserve before writing either. Costs a writing of the
// value, in pieces that are counted and dropped.
struct DumpSize {
  std::size_t text;
  std::size_t quoted;
};
[[nodiscard]] DumpSize dump_size(const Value& value);

// Appends what dump(convert_keys_to_snake_case(value)) gives (json/functions.hpp),
// converting keys as they are written instead of building the converted copy.
void append_dump_snake_case(std::string& out, const Value& value);

// The text append_dump writes (append_dump_snake_case's with `snake_keys`),
// handed to `take` in pieces of about 64 KiB (a long string in one) rather
// than appended anywhere: for a caller that places it in room it counts as
// that room grows (host/runtime/counted_text.hpp).
using TextPieces = void (*)(void* target, std::string_view piece);
void dump_in_pieces(const Value& value, bool snake_keys, TextPieces take, void* target);

// The exact text Python's json.dumps gives for the same value and options.
// With an indent, items are separated by "," and a line break, as in Python.
[[nodiscard]] std::string dump_python(const Value& value, const PythonStyle& style = {});

// Human-readable text: two-space indent, UTF-8 kept, keys in stored order.
[[nodiscard]] std::string pretty(const Value& value);

// How deeply arrays and objects may nest: `parse` refuses deeper text, and this
// bound is what keeps every recursive walk over values within a fiber's stack
// (256 KiB). Boost's own copy, comparison and destruction of values recurse, at
// up to about 180 bytes a level in optimised builds and 512 in the sanitizer
// build, so a value this deep takes at most half the stack there; walks over
// record types and field paths are bounded by it too. Far beyond any real document.
inline constexpr std::size_t kMaxDepth = 256;

// Parses one JSON document (strict RFC 8259: no comments, no trailing commas,
// UTF-8 only); throws ParseError naming line, column and offset of the fault
// (and kMaxDepth, for text nested deeper).
// Integers beyond the 64-bit ranges are read as doubles; a number beyond the
// double range (1e400) as the largest finite double of its sign, one too
// small as zero.
[[nodiscard]] Value parse(std::string_view text);

// The same, with every part of the result held by `storage` (an arena, say).
[[nodiscard]] Value parse(std::string_view text, boost::json::storage_ptr storage);

}  // namespace vesk::json

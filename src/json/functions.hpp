#pragma once
// Helpers that turn a route's result into the answer's data and trim it to
// what the caller asked for: plain data, snake_case keys, selected fields.

#include "json/json.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

// The rendered body of a web answer, as bytes.
struct BodyBytes {
  std::string_view bytes;
};

// Plain data from a value that already is plain data: returned as it is.
// Records become plain data through their own serializer before reaching here.
[[nodiscard]] Value to_dict(Value data);

// Plain data from a rendered body: the parsed value when the bytes are one JSON
// document, otherwise the bytes as a string (ill-formed UTF-8 replaced by
// U+FFFD, so the answer stays valid JSON). An empty body gives "".
[[nodiscard]] Value to_dict(BodyBytes body);

// The snake_case form of one key. Steps, applied in order:
//  1. "_" before every ASCII capital that follows some character (other than
//     a line feed) and is itself followed by ASCII lower-case letters:
//     "getHTTPResponse" -> "getHTTP_Response";
//  2. "_" between an ASCII lower-case letter or digit and an ASCII capital:
//     "getHTTP_Response" -> "get_HTTP_Response";
//  3. the whole text in lower case (Unicode full case mapping, so "Größe"
//     becomes "größe").
// Nothing else changes: "already_snake", "some-key" and "__x" stay as they are.
[[nodiscard]] std::string to_snake_case(std::string_view key);

// The same for a writer that converts every key of an answer: the snake_case form
// goes into `out`, reusing its storage. False, with `out` untouched, for a key no
// step can change (no ASCII capital, nothing beyond ASCII): it is its own form.
[[nodiscard]] bool snake_case_into(std::string_view key, std::string& out);

// A copy of `data` with every object key, at any depth, put through
// `to_snake_case`. Members keep their order. When two keys of one object end
// up equal ("userId" and "user_id"), the later member's value wins and sits
// where the first of them stood.
[[nodiscard]] Value convert_keys_to_snake_case(const Value& data);

// Field paths may have at most this many segments: selection builds a tree one level per
// segment, built and freed recursively, so a path thousands of segments deep would exhaust
// the stack. Values are nested no deeper than this either (kMaxDepth), so a longer path
// could not reach anything a shorter one does not.
inline constexpr std::size_t kMaxFieldPathSegments = kMaxDepth;

// A field path longer than kMaxFieldPathSegments; `index` is its place in the list.
class FieldPathTooDeep : public std::invalid_argument {
 public:
  FieldPathTooDeep(std::size_t index, const std::string& message) : std::invalid_argument(message), index_(index) {}
  [[nodiscard]] std::size_t index() const noexcept { return index_; }

 private:
  std::size_t index_;
};

// The parts of `data` named by dot paths ("id", "user.name", "items.id").
// - An object keeps only the members named by the paths' first segments, in
//   the object's own order; a member named by a whole path is kept entire, one
//   named only as the start of longer paths is trimmed by the rest of them
//   ("user" wins over "user.name" when both are given).
// - An array is trimmed element by element with the same paths, so
//   "items.id" keeps the "id" of every element of "items".
// - Any other value (text, number, boolean, null) is kept as it is, also where
//   a path would go deeper into it.
// - A path naming a missing member selects nothing and is no error; an object
//   reached only by such paths is kept empty ("user.nope" gives "user": {}).
// - No paths at all: `data` comes back unchanged.
// Segments are exact, case-sensitive keys; "a..b" names the empty key.
// Throws FieldPathTooDeep, before anything is selected, for a path of more than
// kMaxFieldPathSegments segments.
// The selection's parts lie in memory the returned value owns, as the parts of an
// answer parsed into an arena do: a part that must outlive the selection is copied
// into storage of its own (`Value(part, storage)`); moved or copied plainly, it
// stays in the selection's memory.
[[nodiscard]] Value filter_json(const Value& data, const std::vector<std::string>& paths);

// The same selection made of data the caller hands over: what is not selected is dropped
// from `data` in place, and the selection keeps `data`'s memory rather than taking any of
// its own. When it throws, `data` is as it was.
[[nodiscard]] Value filter_json(Value&& data, const std::vector<std::string>& paths);

// The value at a dot path: split at every ".", each segment one exact object
// key. Stepping into anything but an object (arrays included, which are never
// indexed) or a missing key gives nullptr; a stored null is returned as such.
[[nodiscard]] const Value* get_path(const Value& data, std::string_view dot_path);

}  // namespace vesk::json

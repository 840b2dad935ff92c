#pragma once
// UTF-8 decoding shared by the writer (which must never emit broken text) and
// by callers that turn outside bytes into JSON strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::json::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded code point and the number of bytes it took. An ill-formed
// sequence gives `kReplacement` with `valid` false and consumes its maximal
// subpart (at least one byte), the substitution Unicode recommends and the one
// Python's "replace" error handler performs.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// `text` must not be empty.
[[nodiscard]] Decoded decode(std::string_view text) noexcept;

[[nodiscard]] bool is_valid(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string to_valid(std::string_view text);

// Appends the UTF-8 form of `code_point` (which must be a scalar value).
void append(std::string& out, char32_t code_point);

}  // namespace vesk::json::utf8

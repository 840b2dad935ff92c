#pragma once
// Base64 in both alphabets. Decoders are strict: a character outside the
// alphabet, misplaced padding or a dangling bit group is an error, so two
// different texts never decode to the same bytes.

#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::host::crypto {

class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Standard alphabet ("+/"), always padded with "=".
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Accepts padded or unpadded text; throws DecodeError otherwise.
[[nodiscard]] std::string base64_decode(std::string_view text);

// URL-safe alphabet ("-_"); padding only when asked, since most URL uses drop it.
[[nodiscard]] std::string base64url_encode(std::string_view bytes, bool pad = false);
// Accepts padded or unpadded text; throws DecodeError otherwise.
[[nodiscard]] std::string base64url_decode(std::string_view text);

}  // namespace vesk::host::crypto

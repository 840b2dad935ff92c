#include "filter/lower_case.hpp"

#include "json/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace vesk::filter {
namespace {

// The first byte that is not ASCII, or text.size().
std::size_t ascii_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) break;
  }
  return i;
}

const UCaseMap* root_case_map() {
  struct Closer {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  // Root locale: the texts compared carry no language, so no Turkish dotless-i rules.
  // Only read after creation, so one instance serves every thread.
  static const std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* created = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode case mapping is unavailable");
    return std::unique_ptr<UCaseMap, Closer>(created);
  }();
  return map.get();
}

// Lower-cases valid UTF-8 into `out` (of `capacity` bytes); the length needed, which is
// larger than `capacity` when the text did not fit.
std::size_t icu_lower(std::string_view valid, char* out, std::size_t capacity) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucasemap_utf8ToLower(root_case_map(), out, static_cast<int32_t>(capacity), valid.data(),
                                              static_cast<int32_t>(valid.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) return static_cast<std::size_t>(length);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode lower-casing failed");
  return static_cast<std::size_t>(length);
}

}  // namespace

std::string unicode_lower_case(std::string_view text) {
  const std::string source = json::utf8::to_valid(text);
  // Lower-casing may lengthen a text (U+0130 becomes two code points).
  std::string out(source.size() + source.size() / 2 + 8, '\0');
  std::size_t length = icu_lower(source, out.data(), out.size());
  if (length > out.size()) {
    out.assign(length, '\0');
    length = icu_lower(source, out.data(), out.size());
  }
  out.resize(length);
  return out;
}

std::string lower_case(std::string_view text) {
  if (ascii_prefix(text) != text.size()) return unicode_lower_case(text);
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool lowered_matches_any_unicode(std::string_view text, std::span<const std::string> lowered) {
  if (ascii_prefix(text) == text.size()) {
    for (const std::string& wanted : lowered) {
      if (ascii_lowered_equal(text, wanted)) return true;
    }
    return false;
  }
  // Answers are parsed JSON, so their texts are valid UTF-8 and fit the stack buffer
  // unless long; anything else takes the allocating road to the same result.
  std::array<char, 512> buffer;
  std::string_view mine;
  std::string long_or_ill_formed;
  std::size_t length = json::utf8::is_valid(text) ? icu_lower(text, buffer.data(), buffer.size()) : buffer.size() + 1;
  if (length <= buffer.size()) {
    mine = std::string_view(buffer.data(), length);
  } else {
    long_or_ill_formed = unicode_lower_case(text);
    mine = long_or_ill_formed;
  }
  for (const std::string& wanted : lowered) {
    if (mine == wanted) return true;
  }
  return false;
}

bool equal_ignoring_case_unicode(std::string_view a, std::string_view b) {
  const std::string lowered_b = lower_case(b);
  return lowered_matches_any(a, std::span<const std::string>(&lowered_b, 1));
}

}  // namespace vesk::filter

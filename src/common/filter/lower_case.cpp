#include "common/filter/lower_case.hpp"

#include "json/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <stdexcept>

namespace vesk::filter {
namespace {

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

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

}  // namespace

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const std::string source = json::utf8::to_valid(text);
  // Lower-casing may lengthen a text (U+0130 becomes two code points).
  std::string out(source.size() + source.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()),
                                                source.data(), static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw std::runtime_error("Unicode lower-casing failed");
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  throw std::runtime_error("Unicode lower-casing failed");
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
  }
  return lower_case(a) == lower_case(b);
}

}  // namespace vesk::filter

#pragma once
// Comparing object keys, which are short texts compared by the million when answers are
// trimmed. A word at a time, the last word overlapping the one before, and never a byte
// outside either text: cheaper than a library memcmp, which costs a call and, on some
// processors, a slow masked load for every key.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk::json {

[[nodiscard]] inline bool same_key_text(std::string_view a, std::string_view b) noexcept {
  const std::size_t size = a.size();
  if (b.size() != size) return false;
  const auto word = [](const char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  };
  const auto half = [](const char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  };
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      if (word(a.data() + i) != word(b.data() + i)) return false;
    }
    return word(a.data() + size - 8) == word(b.data() + size - 8);
  }
  if (size >= 4) return half(a.data()) == half(b.data()) && half(a.data() + size - 4) == half(b.data() + size - 4);
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace vesk::json

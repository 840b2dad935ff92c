#include "sql/services/held_bytes.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>

namespace vesk::sql::services {
namespace {

// The allocator's block for `requested` bytes (jemalloc's size classes, no
// header): 8 bytes, then steps of 16 up to 128, then four sizes to each
// doubling (160, 192, 224, 256, 320, ...).
std::size_t block(std::size_t requested) {
  if (requested <= 8) return 8;
  if (requested <= 128) return (requested + 15) & ~std::size_t{15};
  const auto doubling = std::bit_width(requested - 1);  // 2^(doubling-1) < requested <= 2^doubling
  const std::size_t step = std::size_t{1} << (doubling - 3);
  return (requested + step - 1) & ~(step - 1);
}

// A table's size and capacity before its elements.
constexpr std::size_t kTableHeader = 2 * sizeof(std::uint32_t);
// An object's table also holds a salt, and from this capacity on an index.
constexpr std::size_t kObjectHeader = kTableHeader + sizeof(std::uintptr_t);
constexpr std::size_t kIndexedFrom = 19;

std::size_t string_bytes(const json::String& text) {
  // Short strings live inside the value.
  static const std::size_t inline_chars = json::String().capacity();
  return text.capacity() > inline_chars ? block(kTableHeader + text.capacity() + 1) : 0;
}

std::size_t value_text_bytes(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return 4;
    case boost::json::kind::bool_:
      return value.get_bool() ? 4 : 5;
    case boost::json::kind::int64:
    case boost::json::kind::uint64: {
      std::array<char, 24> digits{};
      const auto end = value.is_int64() ? std::to_chars(digits.begin(), digits.end(), value.get_int64()).ptr
                                        : std::to_chars(digits.begin(), digits.end(), value.get_uint64()).ptr;
      return static_cast<std::size_t>(end - digits.begin());
    }
    case boost::json::kind::string:
      return json::string_literal_size(value.get_string());
    default:
      // A float (its Python form) or a JSON column's value: rare enough to write.
      return json::dump_size(value).text;
  }
}

}  // namespace

std::size_t text_bytes(const json::Object& row) {
  std::size_t bytes = 2 + (row.empty() ? 0 : row.size() - 1);  // the braces, the commas
  for (const auto& member : row) {
    bytes += json::string_literal_size(member.key()) + 1 + value_text_bytes(member.value());
  }
  return bytes;
}

std::size_t array_bytes(std::size_t capacity) {
  return capacity == 0 ? 0 : block(kTableHeader + capacity * sizeof(json::Value));
}

std::size_t held_bytes(const json::Object& object) {
  const std::size_t capacity = object.capacity();
  std::size_t bytes = 0;
  if (capacity > 0) {
    bytes = block(kObjectHeader + capacity * sizeof(json::Object::value_type) +
                  (capacity >= kIndexedFrom ? capacity * sizeof(std::uint32_t) : 0));
  }
  for (const auto& member : object) bytes += block(member.key().size() + 1) + held_bytes(member.value());
  return bytes;
}

std::size_t held_bytes(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return string_bytes(value.get_string());
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      std::size_t bytes = array_bytes(array.capacity());
      for (const auto& item : array) bytes += held_bytes(item);
      return bytes;
    }
    case boost::json::kind::object:
      return held_bytes(value.get_object());
    default:
      return 0;
  }
}

}  // namespace vesk::sql::services

#include "filter/field_path.hpp"

#include "json/functions.hpp"

#include <cstdint>
#include <cstring>

namespace vesk::filter {
namespace {

// Objects up to this size are searched member by member, comparing lengths before any
// text; larger ones by the library's hashed lookup.
constexpr std::size_t kScanned = 16;

}  // namespace

FieldPath::Segment::Segment(std::string_view segment_key) : key(segment_key) {
  const std::size_t size = key.size();
  if (size >= 8) {
    head = load<std::uint64_t>(key.data());
    tail = load<std::uint64_t>(key.data() + size - 8);
  } else if (size >= 4) {
    head = load<std::uint32_t>(key.data());
    tail = load<std::uint32_t>(key.data() + size - 4);
  } else {
    head = short_key(key.data(), size);
  }
}

FieldPath::FieldPath(std::string_view dot_path) {
  while (true) {
    if (segments_.size() == kKeptSegments) {
      deeper_ = true;
      rest_ = dot_path;
      break;
    }
    const std::size_t dot = dot_path.find('.');
    segments_.emplace_back(dot_path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dot_path.remove_prefix(dot + 1);
  }
}

const json::Value* FieldPath::find_deeper(const json::Value& value) const noexcept {
  return json::get_path(value, rest_);
}

const json::Value* FieldPath::search(const json::Object& object, Segment& segment) noexcept {
  const std::size_t size = object.size();
  const json::Object::value_type* members = object.begin();
  std::size_t i = 0;
  if (size > kScanned) {
    const auto found = object.find(segment.key);
    if (found == object.end()) return nullptr;
    i = static_cast<std::size_t>(found - members);
  } else {
    while (i < size && !segment.matches(members[i].key())) ++i;
    if (i == size) return nullptr;
  }
  segment.guess = i;
  return &members[i].value();
}

}  // namespace vesk::filter

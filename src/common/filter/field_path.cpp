#include "common/filter/field_path.hpp"

#include <cstdint>
#include <cstring>

namespace vesk::filter {
namespace {

// Objects up to this size are searched member by member, comparing lengths before any
// text; larger ones by the library's hashed lookup.
constexpr std::size_t kScanned = 16;

template <class Word>
Word load(const char* at) noexcept {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A key shorter than four bytes as one number: its bytes and its length.
std::uint64_t short_key(const char* text, std::size_t size) noexcept {
  std::uint64_t word = size;
  for (std::size_t i = 0; i < size; ++i) word = word << 8 | static_cast<unsigned char>(text[i]);
  return word;
}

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

// Keys are short, so they are compared a word at a time, the last word overlapping the
// one before; never a byte outside either text is read. (A library memcmp costs a call
// and, on some processors, a slow masked load for every key.)
bool FieldPath::Segment::matches(std::string_view stored) const noexcept {
  const std::size_t size = key.size();
  if (stored.size() != size) return false;
  const char* text = stored.data();
  if (size >= 8) {
    if (load<std::uint64_t>(text) != head || load<std::uint64_t>(text + size - 8) != tail) return false;
    for (std::size_t i = 8; i + 8 < size; i += 8) {
      if (load<std::uint64_t>(text + i) != load<std::uint64_t>(key.data() + i)) return false;
    }
    return true;
  }
  if (size >= 4) return load<std::uint32_t>(text) == head && load<std::uint32_t>(text + size - 4) == tail;
  return short_key(text, size) == head;
}

FieldPath::FieldPath(std::string_view dot_path) {
  while (true) {
    const std::size_t dot = dot_path.find('.');
    segments_.emplace_back(dot_path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dot_path.remove_prefix(dot + 1);
  }
}

const json::Value* FieldPath::find(const json::Object& item) noexcept {
  const json::Object* object = &item;
  const json::Value* value = nullptr;
  for (Segment& segment : segments_) {
    if (object == nullptr) return nullptr;
    const std::size_t size = object->size();
    const json::Object::value_type* members = object->begin();
    if (segment.guess < size && segment.matches(members[segment.guess].key())) {
      value = &members[segment.guess].value();
    } else if (size > kScanned) {
      const auto found = object->find(segment.key);
      if (found == object->end()) return nullptr;
      segment.guess = static_cast<std::size_t>(found - members);
      value = &found->value();
    } else {
      std::size_t i = 0;
      while (i < size && !segment.matches(members[i].key())) ++i;
      if (i == size) return nullptr;
      segment.guess = i;
      value = &members[i].value();
    }
    object = value->if_object();
  }
  return value;
}

}  // namespace vesk::filter

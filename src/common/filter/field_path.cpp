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

void prefetch_address(const void* address) noexcept { __builtin_prefetch(address); }

// The object's header (its size) and the member at `index`.
void prefetch_member(const json::Object& object, std::size_t index) noexcept {
  const json::Object::value_type* members = object.begin();
  prefetch_address(reinterpret_cast<const char*>(members) - 1);
  prefetch_address(members + index);
  prefetch_address(reinterpret_cast<const char*>(members + index + 1) - 1);
}

// What reading `value` will touch beyond the member holding it.
void prefetch_contents(const json::Value& value) noexcept {
  if (const json::String* text = value.if_string()) {
    // An out-of-line text keeps its length just before its characters; reading the
    // length here would wait for the very memory being asked for.
    prefetch_address(text->data() - sizeof(std::uint64_t));
    prefetch_address(text->data() + 32);
  } else if (const json::Array* elements = value.if_array()) {
    prefetch_address(elements->data());
  } else if (const json::Object* object = value.if_object()) {
    prefetch_address(object->begin());
  }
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

void FieldPath::prefetch(const json::Object& item, std::size_t level) const noexcept {
  const json::Object* object = &item;
  for (std::size_t step = 0; step < segments_.size(); ++step) {
    const std::size_t guess = segments_[step].guess;
    if (step == level) {
      prefetch_member(*object, guess);
      return;
    }
    if (guess >= object->size()) return;
    const json::Object::value_type& member = object->begin()[guess];
    if (step + 1 == level) {
      prefetch_address(member.key().data());
      if (step + 1 == segments_.size()) {
        prefetch_contents(member.value());
        return;
      }
    }
    object = member.value().if_object();
    if (object == nullptr) return;
  }
}

}  // namespace vesk::filter

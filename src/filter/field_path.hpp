#pragma once
// A filter's dot path ("owner.age") followed through the items of one answer.
//
// The items of an answer nearly always share one shape, so where a key stood in the last
// item is where it stands in the next: each step first tries that member, checks its key
// (length, then text) and only searches the object when the guess is wrong. The result
// is the same as a search, since an object holds each key once; only the number of key
// texts read, each a separate block of memory, goes down to one per step.
//
// Answers are far larger than the caches, so a loop over items mostly waits on memory,
// and each step of a path waits on the one before: ItemPrefetch follows the guessed
// positions ahead of the loop, so every step of the item it judges is already at hand.

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vesk::filter {

class FieldPath {
 public:
  // Split at every "."; the segments are views into `dot_path`, which must outlive this.
  // Only the first kKeptSegments are kept as segments: each costs several times the
  // bytes of its text, and a caller's path may hold millions of dots. The rest is
  // followed as plain text.
  explicit FieldPath(std::string_view dot_path);

  // The value at the path, or nullptr where the path cannot be followed (a key missing,
  // a step into anything but an object). A stored null is returned as such.
  // Inline, as item loops call it for every item: the guessed member is checked here and
  // only a wrong guess leaves for the search.
  [[nodiscard]] const json::Value* find(const json::Object& item) noexcept {
    const json::Object* object = &item;
    const json::Value* value = nullptr;
    for (Segment& segment : segments_) {
      if (object == nullptr) return nullptr;
      if (segment.guess < object->size() && segment.matches(object->begin()[segment.guess].key())) {
        value = &object->begin()[segment.guess].value();
      } else {
        value = search(*object, segment);
        if (value == nullptr) return nullptr;
      }
      object = value->if_object();
    }
    return deeper_ ? find_deeper(*value) : value;
  }

  // Number of segments kept (the whole path unless it is deeper than kKeptSegments).
  [[nodiscard]] std::size_t depth() const noexcept { return segments_.size(); }

  // Where segment `index`'s key was found last (updated by `find`): item loops ask for
  // that member of items further on before they are judged (ItemPrefetch).
  [[nodiscard]] const std::size_t& segment_guess(std::size_t index) const noexcept { return segments_[index].guess; }

 private:
  struct Segment {
    explicit Segment(std::string_view segment_key);
    // Whether a stored key is this one: its length, then its text against words taken
    // from the key once, so checking a key reads only the stored text.
    // Keys are short, so they are compared a word at a time, the last word overlapping the
    // one before; never a byte outside either text is read. (A library memcmp costs a call
    // and, on some processors, a slow masked load for every key.)
    [[nodiscard]] bool matches(std::string_view stored) const noexcept {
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

    std::string_view key;
    // Where the key stood in the object last searched: tried first.
    std::size_t guess = 0;
    // The key's first and last eight (or four) bytes; its bytes, for keys shorter than four.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
  };

  // Far more than any answer's paths; the keys of a deeper path past these are rare
  // enough to be looked up without guesses.
  static constexpr std::size_t kKeptSegments = 32;

  // The value at `rest_` inside `value`, the value the kept segments reached.
  [[nodiscard]] const json::Value* find_deeper(const json::Value& value) const noexcept;

  // The member of `object` holding `segment`'s key, searched for; remembered as the guess.
  static const json::Value* search(const json::Object& object, Segment& segment) noexcept;

  template <class Word>
  static Word load(const char* at) noexcept {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }

  // A key shorter than four bytes as one number: its bytes and its length.
  static std::uint64_t short_key(const char* text, std::size_t size) noexcept {
    std::uint64_t word = size;
    for (std::size_t i = 0; i < size; ++i) word = word << 8 | static_cast<unsigned char>(text[i]);
    return word;
  }

  std::vector<Segment> segments_;
  // Whether the path goes on past the kept segments, and the dot path of the rest.
  bool deeper_ = false;
  std::string_view rest_;
};

}  // namespace vesk::filter

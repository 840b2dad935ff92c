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
// and each step of a path waits on the one before. `prefetch` lets such a loop ask, for
// an item further on, for the memory of one step; asked for the steps in order at
// decreasing distances, every step of the item it judges is already at hand.

#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::filter {

class FieldPath {
 public:
  // Split at every "."; the segments are views into `dot_path`, which must outlive this.
  explicit FieldPath(std::string_view dot_path);

  // The value at the path, or nullptr where the path cannot be followed (a key missing,
  // a step into anything but an object). A stored null is returned as such.
  [[nodiscard]] const json::Value* find(const json::Object& item) noexcept;

  // Number of segments: `prefetch` takes levels 0 (the item's own member) to depth().
  [[nodiscard]] std::size_t depth() const noexcept { return segments_.size(); }

  // Brings into the cache what step `level` of `find` will read in `item`, following the
  // earlier steps by the guessed positions without checking their keys: level 0 is the
  // item's member the first segment is guessed at; level k its key text and what step k
  // reads next (the nested object's member, or the out-of-line text or elements of the
  // value the path ends at). Never reads memory the earlier levels did not ask for.
  void prefetch(const json::Object& item, std::size_t level) const noexcept;

 private:
  struct Segment {
    explicit Segment(std::string_view segment_key);
    // Whether a stored key is this one: its length, then its text against words taken
    // from the key once, so checking a key reads only the stored text.
    [[nodiscard]] bool matches(std::string_view stored) const noexcept;

    std::string_view key;
    // Where the key stood in the object last searched: tried first.
    std::size_t guess = 0;
    // The key's first and last eight (or four) bytes; its bytes, for keys shorter than four.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
  };

  std::vector<Segment> segments_;
};

}  // namespace vesk::filter

#pragma once
// Brings what a filter reads of answer items into the cache ahead of the loop judging them.
//
// Answers are far larger than the caches and every key, member table and text of an item
// is a separate block of memory, so a loop over items mostly waits on memory, and each
// step of a path waits on the one before. So the path is run ahead in stages, by the
// positions its keys were last found at (FieldPath): stage d asks for what step d of
// the path reads, for the item kStageDistance items after the one stage d + 1 works on,
// and by the time an item is judged each of its steps has had a whole stage to arrive.
// What a stage reached is kept for the next one, which then reads only memory asked for
// a stage before instead of walking from the item again.

#include "filter/field_path.hpp"
#include "json/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::filter {

class ItemPrefetch {
 public:
  // `path` must outlive this; call `before(i)` before judging items[i], for i = 0, 1, ...
  ItemPrefetch(const json::Array& items, const FieldPath& path) : items_(items) {
    const std::size_t depth = path.depth() < kMaxPrefetchedSegments ? path.depth() : kMaxPrefetchedSegments;
    for (std::size_t segment = 0; segment < depth; ++segment) guesses_.push_back(&path.segment_guess(segment));
    for (auto i = -static_cast<std::ptrdiff_t>(stages() * kStageDistance); i < 0; ++i) run(i);
  }

  void before(std::size_t i) noexcept { run(static_cast<std::ptrdiff_t>(i)); }

 private:
  // Items a stage runs ahead of the next: enough to cover a trip to memory while that
  // many items are judged, few enough that what was asked for is still in the
  // first-level cache when its item comes (measured on answers of 100 000 items: 4 to 16
  // made no clear difference, 32 was slower).
  static constexpr std::size_t kStageDistance = 8;
  // Paths deeper than this have their first segments prefetched; `find` reads the rest.
  static constexpr std::size_t kMaxPrefetchedSegments = 4;
  // Items in flight: at most (kMaxPrefetchedSegments + 1) * kStageDistance.
  static constexpr std::size_t kRing = 64;

  // Stage 0 starts from the item; stage d >= 1 follows segment d - 1.
  [[nodiscard]] std::size_t stages() const noexcept { return guesses_.size() + 1; }

  // The stages run while item i is judged (or would be, for i < 0): stage d for item
  // i + (stages - d) * kStageDistance.
  void run(std::ptrdiff_t i) noexcept {
    const auto size = static_cast<std::ptrdiff_t>(items_.size());
    const std::size_t stages = this->stages();
    for (std::size_t stage = 0; stage < stages; ++stage) {
      const std::ptrdiff_t j = i + static_cast<std::ptrdiff_t>((stages - stage) * kStageDistance);
      if (j < 0 || j >= size) continue;
      if (stage == 0) {
        start(static_cast<std::size_t>(j));
      } else {
        advance(stage - 1, static_cast<std::size_t>(j));
      }
    }
  }

  // Stage 0: the item's header and the member its first segment is guessed at.
  void start(std::size_t j) noexcept {
    const json::Object* item = items_[j].if_object();
    holders_[0][j % kRing] = item;
    if (item != nullptr && !guesses_.empty()) prefetch_member(*item, 0);
  }

  // The stage after segment `segment`'s member was asked for: it has arrived; asks for
  // its key text and for what is read next (the member of the object it holds that the
  // next segment is guessed at, or its out-of-line text).
  void advance(std::size_t segment, std::size_t j) noexcept {
    const json::Object* holder = holders_[segment][j % kRing];
    const bool last = segment + 1 == guesses_.size();
    const json::Object* next = nullptr;
    if (holder != nullptr && *guesses_[segment] < holder->size()) {
      const json::Object::value_type& member = holder->begin()[*guesses_[segment]];
      __builtin_prefetch(member.key().data());
      if (last) {
        prefetch_contents(member.value());
      } else {
        next = member.value().if_object();
        if (next != nullptr) prefetch_member(*next, segment + 1);
      }
    }
    if (!last) holders_[segment + 1][j % kRing] = next;
  }

  // The object's header (its size) and the member `segment` is guessed at.
  void prefetch_member(const json::Object& object, std::size_t segment) const noexcept {
    const json::Object::value_type* members = object.begin();
    __builtin_prefetch(reinterpret_cast<const char*>(members) - 1);
    const json::Object::value_type* member = members + *guesses_[segment];
    __builtin_prefetch(member);
    __builtin_prefetch(reinterpret_cast<const char*>(member + 1) - 1);
  }

  // What reading `value` will touch beyond the member holding it.
  static void prefetch_contents(const json::Value& value) noexcept {
    if (const json::String* text = value.if_string()) {
      // An out-of-line text keeps its length just before its characters; reading the
      // length here would wait for the very memory being asked for.
      __builtin_prefetch(text->data() - sizeof(std::uint64_t));
      __builtin_prefetch(text->data() + 32);
    } else if (const json::Array* elements = value.if_array()) {
      __builtin_prefetch(elements->data());
    } else if (const json::Object* object = value.if_object()) {
      __builtin_prefetch(object->begin());
    }
  }

  const json::Array& items_;
  // Where each prefetched segment's key was found last (the path's own, updated by `find`).
  std::vector<const std::size_t*> guesses_;
  // The object each segment's member is read in, per item (index modulo kRing): the item
  // itself for the first, what the stage before reached for the others.
  std::array<std::array<const json::Object*, kRing>, kMaxPrefetchedSegments> holders_{};
};

}  // namespace vesk::filter

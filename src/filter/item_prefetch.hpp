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
#include <string_view>
#include <vector>

namespace vesk::filter {

class ItemPrefetch {
 public:
  // `path` must outlive this; call `before(i)` before judging items[i], for i = 0, 1, ...
  ItemPrefetch(const json::Array& items, const FieldPath& path) : items_(items) {
    add(path);
    for (auto i = -static_cast<std::ptrdiff_t>(by_depth_.size() * kStageDistance); i < 0; ++i) run(i);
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
  static constexpr std::size_t kItem = SIZE_MAX;

  // One segment of the path: the member read in the object its parent reached.
  struct Step {
    std::string_view key;
    const std::size_t* guess;
    std::size_t parent;
    std::vector<std::size_t> children;
    // The object the member's value is, per item (index modulo kRing), for the children.
    std::array<const json::Object*, kRing> reached{};
  };

  void add(const FieldPath& path) {
    std::size_t parent = kItem;
    const std::size_t depth = path.depth() < kMaxPrefetchedSegments ? path.depth() : kMaxPrefetchedSegments;
    for (std::size_t segment = 0; segment < depth; ++segment) {
      const std::size_t step = steps_.size();
      steps_.push_back(Step{path.segment_key(segment), &path.segment_guess(segment), parent, {}});
      (parent == kItem ? first_steps_ : steps_[parent].children).push_back(step);
      by_depth_.push_back({step});
      parent = step;
    }
  }

  // The stages run while item i is judged (or would be, for i < 0): stage d for item
  // i + (stages - d) * kStageDistance.
  void run(std::ptrdiff_t i) noexcept {
    const auto size = static_cast<std::ptrdiff_t>(items_.size());
    const std::size_t stages = by_depth_.size();
    for (std::size_t depth = 0; depth < stages; ++depth) {
      const std::ptrdiff_t j = i + static_cast<std::ptrdiff_t>((stages - depth) * kStageDistance);
      if (j < 0 || j >= size) continue;
      if (depth == 0) {
        start(static_cast<std::size_t>(j));
      } else {
        for (const std::size_t step : by_depth_[depth]) advance(steps_[step], static_cast<std::size_t>(j));
      }
    }
  }

  // Stage 0: the item's header and the members its first segments are guessed at.
  void start(std::size_t j) noexcept {
    const json::Object* item = items_[j].if_object();
    item_reached_[j % kRing] = item;
    if (item != nullptr) prefetch_members(*item, first_steps_);
  }

  // Stage d >= 1 for one step: its member has arrived; asks for the member's key text and
  // for what is read next (the members of the object it holds, or its out-of-line text).
  void advance(Step& step, std::size_t j) noexcept {
    const json::Object* holder = step.parent == kItem ? item_reached_[j % kRing] : steps_[step.parent].reached[j % kRing];
    const json::Object* next = nullptr;
    if (holder != nullptr && *step.guess < holder->size()) {
      const json::Object::value_type& member = holder->begin()[*step.guess];
      __builtin_prefetch(member.key().data());
      if (step.children.empty()) {
        prefetch_contents(member.value());
      } else {
        next = member.value().if_object();
        if (next != nullptr) prefetch_members(*next, step.children);
      }
    }
    if (!step.children.empty()) step.reached[j % kRing] = next;
  }

  // The object's header (its size) and the members `steps` are guessed at.
  void prefetch_members(const json::Object& object, const std::vector<std::size_t>& steps) const noexcept {
    const json::Object::value_type* members = object.begin();
    __builtin_prefetch(reinterpret_cast<const char*>(members) - 1);
    for (const std::size_t step : steps) {
      const json::Object::value_type* member = members + *steps_[step].guess;
      __builtin_prefetch(member);
      __builtin_prefetch(reinterpret_cast<const char*>(member + 1) - 1);
    }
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
  std::vector<Step> steps_;
  std::vector<std::size_t> first_steps_;
  // Indices of the steps of each depth, from 1; entry 0 stands for the start.
  std::vector<std::vector<std::size_t>> by_depth_{1};
  std::array<const json::Object*, kRing> item_reached_{};
};

}  // namespace vesk::filter

#pragma once
// Brings what filters read of answer items into the cache ahead of the loop judging them.
//
// Answers are far larger than the caches and every key, member table and text of an item
// is a separate block of memory, so a loop over items mostly waits on memory, and each
// step of a path waits on the one before. So each path is run ahead in stages: step k of
// a path (FieldPath::prefetch_step) is asked for, for the item kStageDistance items after
// the one step k + 1 is asked for, and by the time an item is judged each of its steps
// has had a whole stage to arrive. What a stage reached is kept for the next one, which
// then reads only memory asked for a stage before instead of walking the path again.

#include "common/filter/field_path.hpp"
#include "json/json.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace vesk::filter {

class ItemPrefetch {
 public:
  // `paths` must outlive this; call `before(i)` before judging items[i], for i = 0, 1, ...
  ItemPrefetch(const json::Array& items, const std::vector<const FieldPath*>& paths) : items_(items) {
    tracks_.reserve(paths.size());
    for (const FieldPath* path : paths) tracks_.push_back(Track{path, path->prefetch_steps(), {}});
    // The stages items before the first would have run for the first items.
    for (const Track& track : tracks_) lead_ = track.steps > lead_ ? track.steps : lead_;
    for (auto i = -static_cast<std::ptrdiff_t>(lead_ * kStageDistance); i < 0; ++i) run(i);
  }

  void before(std::size_t i) noexcept { run(static_cast<std::ptrdiff_t>(i)); }

 private:
  // Items a stage runs ahead of the next: enough to cover a trip to memory while that
  // many items are judged, few enough that what was asked for is still in the
  // first-level cache when its item comes (measured on answers of 100 000 items: 16 and
  // 32 were slower).
  static constexpr std::size_t kStageDistance = 8;
  // Items in flight per path: at most prefetch_steps() * kStageDistance.
  static constexpr std::size_t kRing = 64;

  struct Track {
    const FieldPath* path;
    std::size_t steps;
    // What the last step run for an item reached, by item index modulo kRing.
    std::array<const json::Object*, kRing> reached;
  };

  // The stages run while item i is judged (or would be, for i < 0): step k of a path
  // of n steps for item i + (n - k) * kStageDistance.
  void run(std::ptrdiff_t i) noexcept {
    const auto size = static_cast<std::ptrdiff_t>(items_.size());
    for (Track& track : tracks_) {
      for (std::size_t step = 0; step < track.steps; ++step) {
        const std::ptrdiff_t j = i + static_cast<std::ptrdiff_t>((lead_ - step) * kStageDistance);
        if (j >= 0 && j < size) stage(track, step, static_cast<std::size_t>(j));
      }
    }
  }

  void stage(Track& track, std::size_t step, std::size_t j) noexcept {
    const json::Object*& reached = track.reached[j % kRing];
    if (step == 0) {
      const json::Object* item = items_[j].if_object();
      reached = item != nullptr ? track.path->prefetch_step(*item, 0) : nullptr;
    } else if (reached != nullptr) {
      reached = track.path->prefetch_step(*reached, step);
    }
  }

  const json::Array& items_;
  std::vector<Track> tracks_;
  std::size_t lead_ = 0;
};

}  // namespace vesk::filter

#include "host/runtime/counted_text.hpp"

#include <algorithm>
#include <utility>

namespace vesk::host::runtime {
namespace {

// The heap block a string's room of `capacity` takes (its terminating NUL
// beside it); none while it fits in the string itself.
std::size_t block_of(std::size_t capacity) noexcept {
  return capacity > std::string().capacity() ? capacity + 1 : 0;
}

}  // namespace

CountedText::CountedText(std::size_t first_room, MemoryOwner owner, PermitPool& pool)
    : room_(HeldFor::answer, owner, pool) {
  make_room(first_room);
}

void CountedText::make_room(std::size_t needed) {
  const std::size_t had = text_.capacity();
  if (needed <= had) return;
  const std::size_t room = std::max(needed, 2 * had);
  const std::size_t old_block = block_of(had);
  room_.grow_admitted(block_of(room));
  std::string moved;
  moved.reserve(room);  // from no room at all, the room asked is the room made
  moved.append(text_);
  text_.swap(moved);
  std::string().swap(moved);
  room_.shrink(old_block);
}

void CountedText::append(std::string_view piece) {
  make_room(text_.size() + piece.size());
  text_.append(piece);
}

CountedText::Taken CountedText::take() && { return Taken{std::move(text_), std::move(room_)}; }

}  // namespace vesk::host::runtime

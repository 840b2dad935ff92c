#pragma once
// Room for a string of exactly the size asked, or none. std::string::reserve
// grows to at least twice the room it had, so room counted against the
// memory budget before it is taken would be off by as much again.

#include <cstddef>
#include <string>

namespace vesk::web {

// Gives `text` room for `bytes` (no less than its size), and no more.
inline void reserve_exactly(std::string& text, std::size_t bytes) {
  if (bytes <= text.capacity()) return;
  std::string moved;
  moved.reserve(bytes);  // from no room at all, the room asked is the room made
  moved.append(text);
  text.swap(moved);
}

// Frees a string's room. Assigning an empty string would not: a string
// moved from one held in place keeps its own room.
inline void give_back_room(std::string& text) noexcept { std::string().swap(text); }

// The heap room of a string: none while it fits in the string itself.
inline std::size_t heap_room(const std::string& text) noexcept {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace vesk::web

#pragma once
// Text written for an answer before the transport has it, its room counted
// against the memory budget before the room is taken. A string grows by
// moving into room twice as large, the old room holding the text until it
// has moved: both are counted while both are held, so a large answer made
// by doubling holds nothing the budget does not see, then or after (the
// transport counts the text's room once it has it).
//
// Counted whatever the bounds: the work writing it was admitted, and what
// was admitted is answered; the count is what weighs the work let in, or
// refused, beside it.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/permit.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::host::runtime {

class CountedText {
 public:
  // Room counted against `owner`'s share in `pool` (the memory budget);
  // `first_room`, counted too, is made at once.
  explicit CountedText(std::size_t first_room = 256, MemoryOwner owner = current_memory_owner(),
                       PermitPool& pool = memory_permits());

  void append(std::string_view piece);
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  // What the permit holds: the text's heap room.
  [[nodiscard]] const Permit& room() const noexcept { return room_; }

  // The text and the permit counting its room, which its new holder keeps
  // until the room is counted where the text goes (keep_for_answer).
  struct Taken {
    std::string text;
    Permit room;
  };
  [[nodiscard]] Taken take() &&;

 private:
  // Room for `needed` bytes: twice the room there was, or what is needed
  // when that is more; counted before it is taken.
  void make_room(std::size_t needed);

  Permit room_;
  std::string text_;
};

}  // namespace vesk::host::runtime

#pragma once
// Told before an arena takes more memory for the values a parse builds, so what a
// parse holds is counted as it grows rather than once it is done; throws to refuse
// the bytes, and the parse then stops where it is.

#include <cstddef>

namespace vesk::json {

class ArenaGrowth {
 public:
  virtual void admit(std::size_t bytes) = 0;

 protected:
  ArenaGrowth() = default;
  ~ArenaGrowth() = default;
  ArenaGrowth(const ArenaGrowth&) = default;
  ArenaGrowth& operator=(const ArenaGrowth&) = default;
};

}  // namespace vesk::json

#pragma once
// Which fields of a record its input gave, by their place in the type's field list. A
// record of up to 64 fields needs no memory of its own for it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::record {

class FieldSet {
 public:
  void add(std::size_t index) {
    if (index < kInline) {
      first_ |= std::uint64_t{1} << index;
      return;
    }
    const std::size_t word = index / kInline - 1;
    if (rest_.size() <= word) rest_.resize(word + 1);
    rest_[word] |= std::uint64_t{1} << (index % kInline);
  }

  [[nodiscard]] bool contains(std::size_t index) const noexcept {
    if (index < kInline) return (first_ >> index) & 1U;
    const std::size_t word = index / kInline - 1;
    return word < rest_.size() && ((rest_[word] >> (index % kInline)) & 1U);
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::uint64_t first_ = 0;
  std::vector<std::uint64_t> rest_;
};

}  // namespace vesk::record

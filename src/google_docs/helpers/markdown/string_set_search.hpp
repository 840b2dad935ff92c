#pragma once
// Which strings of a fixed set occur in a text, found in one pass over the
// text whatever the size of the set (an Aho-Corasick automaton). The link
// rebuilding asks this of every Markdown line and every paragraph; asking
// string by string cost lines times links.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::google_docs::markdown {

class StringSetSearch {
 public:
  // `strings` are distinct and non-empty; a string's id is its index. The
  // texts need not outlive the search.
  explicit StringSetSearch(const std::vector<std::string_view>& strings);

  // Calls found(id, end) once for each string of the set that occurs in
  // `text`, `end` being one past its first occurrence; in the order in which
  // those first occurrences end.
  template <class Found>
  void find_each(std::string_view text, Found&& found) {
    next_generation();
    std::uint32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      state = step(state, static_cast<unsigned char>(text[i]));
      // A string met before ends the walk: every shorter one ending inside
      // it was reported together with it.
      for (std::uint32_t node = terminal_[state] != kNone ? state : out_[state];
           node != 0 && seen_[node] != generation_; node = out_[node]) {
        seen_[node] = generation_;
        found(static_cast<std::size_t>(terminal_[node]), i + 1);
      }
    }
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  [[nodiscard]] std::uint32_t child(std::uint32_t node, unsigned char c) const;
  [[nodiscard]] std::uint32_t step(std::uint32_t node, unsigned char c) const;
  void next_generation();

  // Node n's children are edges child_begin_[n] .. child_begin_[n + 1],
  // sorted by their character; node 0 is the root.
  std::vector<std::uint32_t> child_begin_;
  std::vector<unsigned char> edge_char_;
  std::vector<std::uint32_t> edge_target_;
  std::vector<std::uint32_t> fail_;      // the longest proper suffix that is a node
  std::vector<std::uint32_t> out_;       // the longest proper suffix that is a string of the set, or 0
  std::vector<std::uint32_t> terminal_;  // the id of the string ending here, or kNone
  std::vector<std::uint32_t> seen_;      // generation of the last search that reported the node
  std::uint32_t generation_ = 0;
};

}  // namespace vesk::google_docs::markdown

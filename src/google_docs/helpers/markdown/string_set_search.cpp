#include "google_docs/helpers/markdown/string_set_search.hpp"

#include <algorithm>
#include <utility>

namespace vesk::google_docs::markdown {

StringSetSearch::StringSetSearch(const std::vector<std::string_view>& strings) {
  // The trie, built with sibling lists, then laid out with each node's
  // children side by side and sorted for a binary search.
  std::vector<std::uint32_t> first_child{kNone};
  std::vector<std::uint32_t> next_sibling{kNone};
  std::vector<unsigned char> label{0};
  terminal_.assign(1, kNone);
  for (std::size_t id = 0; id < strings.size(); ++id) {
    std::uint32_t node = 0;
    for (const char ch : strings[id]) {
      const auto c = static_cast<unsigned char>(ch);
      std::uint32_t next = first_child[node];
      while (next != kNone && label[next] != c) next = next_sibling[next];
      if (next == kNone) {
        next = static_cast<std::uint32_t>(label.size());
        label.push_back(c);
        first_child.push_back(kNone);
        next_sibling.push_back(first_child[node]);
        terminal_.push_back(kNone);
        first_child[node] = next;
      }
      node = next;
    }
    terminal_[node] = static_cast<std::uint32_t>(id);
  }
  const std::size_t nodes = label.size();
  child_begin_.assign(nodes + 1, 0);
  edge_char_.reserve(nodes - 1);
  edge_target_.reserve(nodes - 1);
  std::vector<std::pair<unsigned char, std::uint32_t>> children;
  for (std::size_t node = 0; node < nodes; ++node) {
    child_begin_[node] = static_cast<std::uint32_t>(edge_target_.size());
    children.clear();
    for (std::uint32_t c = first_child[node]; c != kNone; c = next_sibling[c]) children.emplace_back(label[c], c);
    std::sort(children.begin(), children.end());
    for (const auto& [c, target] : children) {
      edge_char_.push_back(c);
      edge_target_.push_back(target);
    }
  }
  child_begin_[nodes] = static_cast<std::uint32_t>(edge_target_.size());

  // Failure and output links, breadth first so that shorter suffixes are
  // known before they are needed.
  fail_.assign(nodes, 0);
  out_.assign(nodes, 0);
  seen_.assign(nodes, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes);
  queue.push_back(0);
  for (std::size_t at = 0; at < queue.size(); ++at) {
    const std::uint32_t node = queue[at];
    for (std::uint32_t e = child_begin_[node]; e < child_begin_[node + 1]; ++e) {
      const std::uint32_t target = edge_target_[e];
      const std::uint32_t fail = node == 0 ? 0 : step(fail_[node], edge_char_[e]);
      fail_[target] = fail;
      out_[target] = terminal_[fail] != kNone ? fail : out_[fail];
      queue.push_back(target);
    }
  }
}

std::uint32_t StringSetSearch::child(std::uint32_t node, unsigned char c) const {
  const auto first = edge_char_.begin() + child_begin_[node];
  const auto last = edge_char_.begin() + child_begin_[node + 1];
  const auto it = std::lower_bound(first, last, c);
  return it != last && *it == c ? edge_target_[static_cast<std::size_t>(it - edge_char_.begin())] : kNone;
}

std::uint32_t StringSetSearch::step(std::uint32_t node, unsigned char c) const {
  for (;;) {
    if (const std::uint32_t next = child(node, c); next != kNone) return next;
    if (node == 0) return 0;
    node = fail_[node];
  }
}

void StringSetSearch::next_generation() {
  if (++generation_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    generation_ = 1;
  }
}

}  // namespace vesk::google_docs::markdown

#include "github/helpers/statistics/similarity.hpp"

#include "filter/lower_case.hpp"
#include "host/runtime/cpu_steps.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

namespace vesk::github::statistics {
namespace {

// Texts of this many code points or more get the popular-element rule.
constexpr std::size_t kAutojunkMinimum = 200;

struct Match {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
};

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b)
      : a_(a), b_(b), run_(b.size() + 1, 0), next_run_(b.size() + 1, 0) {
    for (std::size_t j = 0; j < b_.size(); ++j) positions_[b_[j]].push_back(j);
    if (b_.size() >= kAutojunkMinimum) {
      const std::size_t limit = b_.size() / 100 + 1;
      for (auto it = positions_.begin(); it != positions_.end();) {
        it = it->second.size() > limit ? positions_.erase(it) : std::next(it);
      }
    }
  }

  // Sum of the sizes of all matching runs found by splitting around the
  // longest run, recursively.
  [[nodiscard]] std::size_t matched() {
    std::size_t total = 0;
    struct Range {
      std::size_t alo, ahi, blo, bhi;
    };
    std::vector<Range> ranges{{0, a_.size(), 0, b_.size()}};
    while (!ranges.empty()) {
      steps_.step();
      const Range r = ranges.back();
      ranges.pop_back();
      const Match m = longest(r.alo, r.ahi, r.blo, r.bhi);
      if (m.size == 0) continue;
      total += m.size;
      if (r.alo < m.a && r.blo < m.b) ranges.push_back({r.alo, m.a, r.blo, m.b});
      if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) ranges.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    return total;
  }

 private:
  // The longest run within a[alo, ahi) and b[blo, bhi) that holds no popular
  // code point, earliest in `a` and then in `b` among equals; then widened
  // backwards and forwards over equal code points of any kind.
  [[nodiscard]] Match longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    Match best{alo, blo, 0};
    // run_[j + 1]: length of the run ending at a[i - 1], b[j]; only entries
    // listed in touched_ are non-zero.
    touched_.clear();
    for (std::size_t i = alo; i < ahi; ++i) {
      // Name length times login length: paced, so a long pair cannot hold
      // the carrier or outlive its requester.
      steps_.step(1 + touched_.size());
      next_touched_.clear();
      const auto found = positions_.find(a_[i]);
      if (found != positions_.end()) {
        steps_.step(found->second.size());
        for (const std::size_t j : found->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          const std::size_t k = run_[j] + 1;
          next_run_[j + 1] = k;
          next_touched_.push_back(j + 1);
          if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
      }
      for (const std::size_t index : touched_) run_[index] = 0;
      touched_.swap(next_touched_);
      for (const std::size_t index : touched_) {
        run_[index] = next_run_[index];
        next_run_[index] = 0;
      }
    }
    for (const std::size_t index : touched_) run_[index] = 0;
    touched_.clear();

    while (best.a > alo && best.b > blo && a_[best.a - 1] == b_[best.b - 1]) {
      --best.a;
      --best.b;
      ++best.size;
    }
    while (best.a + best.size < ahi && best.b + best.size < bhi && a_[best.a + best.size] == b_[best.b + best.size]) {
      ++best.size;
    }
    return best;
  }

  std::u32string_view a_;
  std::u32string_view b_;
  std::unordered_map<char32_t, std::vector<std::size_t>> positions_;
  std::vector<std::size_t> run_;
  std::vector<std::size_t> next_run_;
  std::vector<std::size_t> touched_;
  std::vector<std::size_t> next_touched_;
  host::runtime::CpuSteps steps_;
};

}  // namespace

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t length = a.size() + b.size();
  if (length == 0) return 1.0;
  Matcher matcher(a, b);
  return 2.0 * static_cast<double>(matcher.matched()) / static_cast<double>(length);
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t extra = 0;
    char32_t value = lead;
    char32_t minimum = 0;
    if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0x80) {
      value = 0xFFFD;  // a stray continuation byte or an invalid lead byte
    }
    std::size_t used = 1;
    while (used <= extra && i + used < utf8.size() &&
           (static_cast<unsigned char>(utf8[i + used]) & 0xC0) == 0x80) {
      value = (value << 6) | (static_cast<unsigned char>(utf8[i + used]) & 0x3F);
      ++used;
    }
    const bool complete = used == extra + 1;
    if (!complete || value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    out.push_back(value);
    i += used;
  }
  return out;
}

std::u32string name_key(std::string_view input) { return code_points(filter::lower_case(input)); }

double name_similarity(std::string_view input, std::string_view candidate) {
  return sequence_ratio(name_key(input), name_key(candidate));
}

std::optional<double> name_similarity_at_least(std::u32string_view input_key, std::string_view candidate,
                                               double floor) {
  const std::u32string candidate_key = name_key(candidate);
  const std::size_t length = input_key.size() + candidate_key.size();
  if (length > 0) {
    const double most = 2.0 * static_cast<double>(std::min(input_key.size(), candidate_key.size())) /
                        static_cast<double>(length);
    if (most < floor) return std::nullopt;
  }
  const double similarity = sequence_ratio(input_key, candidate_key);
  if (similarity < floor) return std::nullopt;
  return similarity;
}

}  // namespace vesk::github::statistics

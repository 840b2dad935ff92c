#pragma once
// The places where the server turns work away to stay within its means, in
// one list: what it bounds, the setting that sets the bound, the bound in
// force and how much it has refused. The list is logged when the server
// starts, so an operator sees the knobs that can turn work away in one place.
// Not listed yet: the listener's connection caps (VESK_HTTP_MAX_CONNECTIONS,
// VESK_HTTP_MAX_CONNECTIONS_PER_PEER), which close a connection unanswered,
// and the MCP batch caps (VESK_MCP_MAX_BATCH_LENGTH,
// VESK_MCP_MAX_BATCH_ANSWER_BYTES), which answer with an error. A point is
// made when its code first runs, so one not yet reached is not in the list.
//
//   static SheddingPoint& lane = shedding_point("sql lane", "VESK_LANE_SQL_THREADS");
//   lane.set_bound(32);
//   ...
//   lane.count_refusal();

#include "host/runtime/mutex.hpp"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace vesk::host::runtime {

class SheddingPoint {
 public:
  SheddingPoint(std::string name, std::string setting) : name_(std::move(name)), setting_(std::move(setting)) {}
  SheddingPoint(const SheddingPoint&) = delete;
  SheddingPoint& operator=(const SheddingPoint&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& setting() const noexcept { return setting_; }
  // The bound as the setting gives it (a count of threads, of runs at once).
  void set_bound(std::size_t bound) noexcept { bound_.store(bound, std::memory_order_relaxed); }
  // A bound the setting does not give as such: `bound` in `unit` ("MiB"), and
  // what the setting says to make it ("50 % of the budget"; empty: the
  // setting gives the bound in that unit). Listed as "name: 1024 MiB
  // (SETTING = 50 % of the budget)", so a figure is never shown as the
  // setting's value.
  void set_bound(std::size_t bound, std::string unit, std::string setting_reads = {});
  [[nodiscard]] std::size_t bound() const noexcept { return bound_.load(std::memory_order_relaxed); }
  // "name (SETTING = bound)", or "name: bound unit (SETTING = reads)".
  [[nodiscard]] std::string describe_bound() const;
  void count_refusal() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  const std::string name_;
  const std::string setting_;
  std::atomic<std::size_t> bound_{0};
  std::atomic<std::size_t> refused_{0};
  mutable ThreadMutex mutex_;  // set at start, read when the list is logged
  std::string unit_ VESK_GUARDED_BY(mutex_);
  std::string setting_reads_ VESK_GUARDED_BY(mutex_);
};

// The point named `name`, made (with `setting`) on first use; it lives as
// long as the process. Points are listed in the order they were first named.
[[nodiscard]] SheddingPoint& shedding_point(const std::string& name, const std::string& setting);

// Every point named so far.
[[nodiscard]] std::vector<const SheddingPoint*> shedding_points();

// One line per point: "name (SETTING = bound): N refused", or for a bound
// in a unit of its own "name: bound unit (SETTING = reads): N refused".
[[nodiscard]] std::string describe_shedding_points();

}  // namespace vesk::host::runtime

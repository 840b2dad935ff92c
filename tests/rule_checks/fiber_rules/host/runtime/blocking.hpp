#pragma once
// The runtime's hand-over to a lane: the calling fiber waits while a lane's thread runs the job.
namespace vesk::host::runtime {
void wait_for_lane();
template <class Fn>
auto run_blocking(Fn&& fn) -> decltype(fn()) {
  wait_for_lane();
  return fn();
}
}  // namespace vesk::host::runtime

#pragma once
// Pacing for long CPU work over what a caller sent (matching, sorting,
// scanning): the work counts its steps, and now and then the count stops it
// when its requester hung up or ran out of time, and lets the other work of
// its carrier run. Without this one caller's long loop holds a carrier, and
// a few such callers hold them all.

#include <chrono>
#include <cstddef>

namespace vesk::host::runtime {

class CpuSteps {
 public:
  // How long the work runs between two turns given to others.
  static constexpr std::chrono::microseconds kSlice{2000};
  // Steps between two looks at the clock; a step is meant to be a few
  // machine instructions up to a small loop.
  static constexpr std::size_t kStepsPerLook = 4096;

  // Work that is owed whatever became of its requester (an admitted answer
  // being written) takes its turns and never stops: CpuSteps steps{kTurnsOnly}.
  struct TurnsOnly {};
  static constexpr TurnsOnly kTurnsOnly{};

  CpuSteps();
  explicit CpuSteps(TurnsOnly);

  // Counts `steps` done. Throws RequesterStopped (requester_scope.hpp) once
  // the current requester is gone (unless made kTurnsOnly); yields the
  // carrier once a slice is used.
  void step(std::size_t steps = 1) {
    since_look_ += steps;
    if (since_look_ >= kStepsPerLook) look();
  }

  // Turns given to other work so far.
  [[nodiscard]] std::size_t yields() const noexcept { return yields_; }

 private:
  void look();

  std::size_t since_look_ = 0;
  std::size_t yields_ = 0;
  bool stops_ = true;
  std::chrono::steady_clock::time_point slice_start_;
};

}  // namespace vesk::host::runtime

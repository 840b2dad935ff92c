#pragma once
// What a carrier thread needs to run fibers: the executor's side of fiber.hpp.

#include <functional>

namespace vesk::host::runtime::detail {

struct Fiber;

// Where a fiber goes when a wait it is suspended in ends.
class FiberHome {
 public:
  virtual void ready(Fiber& fiber) = 0;
  // The fiber gave up its carrier of its own accord, in the middle of CPU
  // work: it goes on behind the work that was waiting when it yielded.
  virtual void yielded(Fiber& fiber) = 0;

 protected:
  ~FiberHome() = default;
};

[[nodiscard]] Fiber* new_fiber(FiberHome& home);
// The fiber must not be in the middle of a job.
void delete_fiber(Fiber* fiber);

// Runs on the calling carrier thread until the fiber's job returns (true: the
// fiber may take another) or the job waits (false: `home.ready` hands the
// fiber back to a carrier later, and `resume` goes on with it).
[[nodiscard]] bool start_job(Fiber& fiber, std::function<void()>&& job);
[[nodiscard]] bool resume(Fiber& fiber);

// Gives back to the system the pages of a fiber kept between jobs that its
// last jobs touched, but for the top of its stack, where it waits for the
// next. A no-op for a fiber whose pages went back since its last job.
void release_stack(Fiber& fiber) noexcept;

// Runs `job` on the calling thread itself, as a fiber would run it (fiber-local
// values start empty, an error is logged, not thrown), for when no fiber can
// be made: its waits hold the thread.
void run_without_fiber(std::function<void()>& job);

}  // namespace vesk::host::runtime::detail
